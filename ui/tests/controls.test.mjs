// The shared controls: key capture, device choice, the device sentence, the
// switch and the modal dialog frame, on a small page that loads only the
// tokens, the shared styles and the controls module.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, openPage, frames, screenshot } from './harness.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.stop(); });

const FIXTURE = `<!doctype html>
<html lang="en" data-theme="brindle" data-scheme="dark">
<head>
  <meta charset="utf-8">
  <link rel="stylesheet" href="tokens.css"><link rel="stylesheet" href="controls.css">
</head>
<body>
  <main id="main" style="padding:20px">
    <div class="stack">
      <div class="cluster">
        <button id="before" class="btn">Before</button>
        <button id="cap" class="btn"></button>
        <button id="sw" class="switch"><span class="track"></span>Sound cues</button>
        <button id="after" class="btn">After</button>
      </div>
      <div id="gallery" hidden><div class="cluster" id="gallery-row">
        <button class="btn primary">Save</button><button class="btn danger">Remove</button>
        <button class="btn" disabled>Disabled</button>
        <input class="input" placeholder="Add a word"><select class="select"><option>English</option></select>
        <span class="chip">GitHub <button aria-label="Remove">×</button></span><span class="kbd">F9</span>
      </div></div>
      <div class="card" id="card" hidden><div class="card-head">Card <span class="count">12</span></div>
        <div class="list"><div class="row">A row</div><div class="row">Another row</div></div></div>
      <div class="notice" id="notice" hidden>A notice.</div>
      <div class="notice error" id="notice-error" hidden>An error notice.</div>
    </div>
  </main>
  <script type="module">
    import * as controls from './controls.js';
    window.controls = controls;
    window.log = [];
  </script>
</body>
</html>`;

async function openFixture(options = {}) {
  const page = await openPage(suite.browser, `${suite.origin}/controls-fixture.html`, {
    reducedMotion: 'reduce',
    ...options,
    prepare: (p) => p.route(/\/controls-fixture\.html$/, (r) => r.fulfill({ status: 200, contentType: 'text/html', body: FIXTURE })),
  });
  await page.waitForFunction(() => window.controls !== undefined);
  return page;
}

const capShows = (page) => page.evaluate(() => document.getElementById('cap').textContent);
const log = (page) => page.evaluate(() => window.log);

// Wires the capture control. `save` decides each onChange answer: 'ok',
// 'refuse' (resolves false), 'reject', 'throw' or 'hold' (settles later
// through window.settle(value)).
async function wireCapture(page, save = 'ok') {
  await page.evaluate((mode) => {
    window.cleanup = window.controls.keyCapture(document.getElementById('cap'), {
      value: 'f9',
      onArm: (armed) => window.log.push(['arm', armed]),
      onChange: (key) => {
        window.log.push(['change', key]);
        if (mode === 'refuse') return Promise.resolve(false);
        if (mode === 'reject') return Promise.reject(new Error('hotkey must be one of F1 to F24, not a'));
        if (mode === 'throw') throw new Error('broken');
        if (mode === 'hold') return new Promise((resolve, reject) => { window.settle = (v) => (v instanceof Error ? reject(v) : resolve(v)); });
        return true;
      },
    });
  }, save);
}

describe('keyCapture', () => {
  const CAPTURES = [
    { name: 'a letter is saved as its lower-case name and shown in capitals', save: 'ok', keys: ['a'], shows: 'A', log: [['arm', true], ['arm', false], ['change', 'a']] },
    { name: 'a capital letter too', save: 'ok', keys: ['A'], shows: 'A', log: [['arm', true], ['arm', false], ['change', 'a']] },
    { name: 'any key is taken, a modifier too', save: 'ok', keys: ['Shift+B'], shows: 'SHIFT',
      log: [['arm', true], ['arm', false], ['change', 'shift']] },
    { name: 'an F key', save: 'ok', keys: ['F12'], shows: 'F12', log: [['arm', true], ['arm', false], ['change', 'f12']] },
    { name: 'space has a name', save: 'ok', keys: ['Space'], shows: 'SPACE', log: [['arm', true], ['arm', false], ['change', 'space']] },
    { name: 'Escape leaves the old key', save: 'ok', keys: ['Escape'], shows: 'F9', log: [['arm', true], ['arm', false]] },
    { name: 'Enter is captured; a refusal brings the old key back', save: 'refuse', keys: ['Enter'], shows: 'F9',
      log: [['arm', true], ['arm', false], ['change', 'enter']] },
    { name: 'a rejected save brings the old key back', save: 'reject', keys: ['a'], shows: 'F9',
      log: [['arm', true], ['arm', false], ['change', 'a']] },
    { name: 'a save that throws brings the old key back', save: 'throw', keys: ['ArrowUp'], shows: 'F9',
      log: [['arm', true], ['arm', false], ['change', 'arrowup']] },
  ];

  test('keys pressed while listening', async () => {
    for (const c of CAPTURES) {
      const page = await openFixture();
      await wireCapture(page, c.save);
      assert.equal(await capShows(page), 'F9', c.name);
      await page.click('#cap');
      assert.equal(await capShows(page), 'Press a key', c.name);
      for (const key of c.keys) await page.keyboard.press(key);
      await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
      assert.equal(await capShows(page), c.shows, c.name);
      assert.deepEqual(await log(page), c.log, c.name);
      await page.close();
    }
  });

  test('the pressed key shows while the save runs, then only a saved key stays', async () => {
    for (const [outcome, shows] of [[true, 'G'], [false, 'F9'], [new Error('x'), 'F9']]) {
      const page = await openFixture();
      await wireCapture(page, 'hold');
      await page.click('#cap');
      await page.keyboard.press('g');
      assert.equal(await capShows(page), 'G');
      await page.evaluate((o) => window.settle(o === 'error' ? new Error('x') : o), outcome instanceof Error ? 'error' : outcome);
      await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
      assert.equal(await capShows(page), shows, String(outcome));
      await page.close();
    }
  });

  const ARMING = [
    { name: 'a click arms, a second click disarms', steps: ['click', 'click'], shows: 'F9', log: [['arm', true], ['arm', false]] },
    { name: 'Enter on the focused control arms it and stays armed', steps: ['focus', 'Enter'], shows: 'Press a key', log: [['arm', true]] },
    { name: 'Space on the focused control arms it and stays armed', steps: ['focus', 'Space'], shows: 'Press a key', log: [['arm', true]] },
  ];
  test('arming and disarming', async () => {
    for (const a of ARMING) {
      const page = await openFixture();
      await wireCapture(page);
      for (const step of a.steps) {
        if (step === 'click') await page.click('#cap');
        else if (step === 'focus') await page.focus('#cap');
        else await page.keyboard.press(step);
      }
      assert.equal(await capShows(page), a.shows, a.name);
      assert.deepEqual(await log(page), a.log, a.name);
      await page.close();
    }
  });

  test('a key while listening reaches nothing else and does nothing else', async () => {
    const page = await openFixture();
    await wireCapture(page);
    await page.evaluate(() => {
      document.addEventListener('keydown', (e) => window.log.push(['bubbled', e.key]));
      document.getElementById('after').addEventListener('click', () => window.log.push(['clicked after']));
    });
    await page.click('#cap');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'cap', 'Tab did not move the focus');
    assert.deepEqual(await log(page), [['arm', true], ['arm', false], ['change', 'tab']]);
    await page.close();
  });

  test('cleanup while listening ends the pause once and leaves the element as it is', async () => {
    const page = await openFixture();
    await wireCapture(page);
    await page.click('#cap');
    await page.evaluate(() => window.cleanup());
    await page.keyboard.press('b');
    await page.click('#cap');
    assert.equal(await capShows(page), 'Press a key');
    assert.deepEqual(await log(page), [['arm', true], ['arm', false]]);
    await page.close();
  });

  test('a save that settles after cleanup changes nothing on screen', async () => {
    const page = await openFixture();
    await wireCapture(page, 'hold');
    await page.click('#cap');
    await page.keyboard.press('h');
    await page.evaluate(() => window.cleanup());
    await page.evaluate(() => window.settle(false));
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.equal(await capShows(page), 'H');
    assert.deepEqual(await log(page), [['arm', true], ['arm', false], ['change', 'h']]);
    await page.close();
  });

  test('the control is a polite live region', async () => {
    const page = await openFixture();
    await wireCapture(page);
    assert.equal(await page.getAttribute('#cap', 'aria-live'), 'polite');
    await page.close();
  });
});

describe('deviceSegment', () => {
  const CHECKED = [
    ['auto', 'auto'], ['gpu', 'gpu'], ['cpu', 'cpu'], ['CUDA', 'gpu'], ['cuda', 'gpu'], ['vulkan', 'gpu'],
    ['VuLkAn', 'gpu'], ['', 'auto'], [null, 'auto'], ['metal', 'auto'], ['CPU', 'auto'], ['Auto', 'auto'],
  ];

  test('the stored device checks its radio, older names included', async () => {
    const page = await openFixture();
    const got = await page.evaluate((cases) => cases.map(([current]) => {
      const seg = window.controls.deviceSegment(current ?? undefined, () => {});
      return [...seg.querySelectorAll('input')].filter((i) => i.checked).map((i) => i.value);
    }), CHECKED);
    got.forEach((checked, i) => assert.deepEqual(checked, [CHECKED[i][1]], String(CHECKED[i][0])));
    await page.close();
  });

  test('its shape, its choices and setValue', async () => {
    const page = await openFixture();
    await page.evaluate(() => {
      const seg = window.controls.deviceSegment('auto', (v) => window.log.push(v), 'onb-device');
      seg.id = 'seg';
      document.getElementById('main').append(seg);
    });
    const shape = await page.evaluate(() => {
      const seg = document.getElementById('seg');
      return {
        cls: seg.className, role: seg.getAttribute('role'), name: seg.getAttribute('aria-label'),
        labels: [...seg.querySelectorAll('label')].map((l) => [l.querySelector('input').name, l.querySelector('input').value, l.textContent]),
      };
    });
    assert.deepEqual(shape, { cls: 'seg', role: 'radiogroup', name: 'Run speech on',
      labels: [['onb-device', 'auto', 'Auto'], ['onb-device', 'gpu', 'Graphics card'], ['onb-device', 'cpu', 'Processor']] });
    await page.click('#seg label:has(input[value="cpu"])');
    await page.keyboard.press('ArrowLeft');
    assert.deepEqual(await log(page), ['cpu', 'gpu']);
    await page.evaluate(() => document.getElementById('seg').setValue('auto'));
    const checked = await page.$$eval('#seg input', (is) => is.map((i) => i.checked));
    assert.deepEqual(checked, [true, false, false]);
    assert.deepEqual(await log(page), ['cpu', 'gpu'], 'setValue tells nobody');
    const defaultName = await page.evaluate(() => window.controls.deviceSegment('auto').querySelector('input').name);
    assert.equal(defaultName, 'device');
    await page.close();
  });
});

describe('plainDevice', () => {
  const GPU = 'Running on your graphics card.';
  const FELL_BACK = "Running on your processor, because your graphics card didn't start.";
  const NO_GPU_BUILD = "Running on your processor. This copy of Wordwhirl can't use a graphics card.";
  const CPU = 'Running on your processor.';
  const SENTENCES = [
    [['Vulkan0', true], GPU],
    [['Vulkan0', false], GPU],
    [['NVIDIA GeForce RTX 4070', undefined], GPU],
    [['CPU', true], CPU],
    [['cpu', undefined], CPU],
    [['CPU (gpu unavailable)', true], FELL_BACK],
    [['CPU (gpu unavailable)', false], FELL_BACK],
    [['CPU', false], NO_GPU_BUILD],
    [['CPU (no GPU in this build)', true], NO_GPU_BUILD],
    [[undefined, true], GPU],
    [['', true], GPU],
  ];

  test('each device text gives its sentence', async () => {
    const page = await openFixture();
    const got = await page.evaluate((cases) => cases.map(([args]) => window.controls.plainDevice(...args)), SENTENCES);
    got.forEach((sentence, i) => assert.equal(sentence, SENTENCES[i][1], JSON.stringify(SENTENCES[i][0])));
    await page.close();
  });
});

describe('switchControl', () => {
  const FLIPS = [
    { name: 'a click', press: async (page) => page.click('#sw') },
    { name: 'Enter', press: async (page) => { await page.focus('#sw'); await page.keyboard.press('Enter'); } },
    { name: 'Space', press: async (page) => { await page.focus('#sw'); await page.keyboard.press('Space'); } },
  ];

  test('flips once per click, Enter or Space', async () => {
    for (const f of FLIPS) {
      const page = await openFixture();
      await page.evaluate(() => {
        window.cleanup = window.controls.switchControl(document.getElementById('sw'),
          { checked: true, onChange: (v) => window.log.push(v) });
      });
      assert.deepEqual([await page.getAttribute('#sw', 'role'), await page.getAttribute('#sw', 'aria-checked')], ['switch', 'true']);
      await f.press(page);
      assert.deepEqual(await log(page), [false], f.name);
      assert.equal(await page.getAttribute('#sw', 'aria-checked'), 'false', f.name);
      await f.press(page);
      assert.deepEqual(await log(page), [false, true], f.name);
      await page.evaluate(() => window.cleanup());
      await f.press(page);
      assert.deepEqual(await log(page), [false, true], `${f.name}: nothing after cleanup`);
      await page.close();
    }
  });
});

describe('modal frame', () => {
  test('inert behind, focus kept inside, Escape closes, focus returns', async () => {
    const page = await openFixture();
    await page.focus('#before');
    await page.evaluate(() => {
      window.close = window.controls.openModal({
        titleId: 'dlg-title',
        controls: 'button',
        onEscape: () => { window.log.push('escape'); window.close(); },
        build: (dialog) => {
          dialog.innerHTML = '<h2 id="dlg-title">Welcome</h2><button id="first" class="btn">Skip</button>'
            + '<button id="middle" class="btn" disabled>Back</button><button id="last" class="btn primary">Next</button>';
        },
      });
      document.getElementById('first').focus();
    });
    const frame = await page.evaluate(() => {
      const overlay = document.body.lastElementChild;
      const dialog = overlay.firstElementChild;
      return {
        overlay: overlay.className, dialog: dialog.className, role: dialog.getAttribute('role'),
        modal: dialog.getAttribute('aria-modal'), labelled: dialog.getAttribute('aria-labelledby'),
        inert: [...document.body.children].map((c) => c.inert),
      };
    });
    assert.equal(frame.overlay, 'onb-overlay');
    assert.equal(frame.dialog, 'onb-dialog card');
    assert.deepEqual([frame.role, frame.modal, frame.labelled], ['dialog', 'true', 'dlg-title']);
    assert.deepEqual(frame.inert, [...frame.inert.slice(0, -1).map(() => true), false]);
    await screenshot(page, 'controls-modal-dark');

    const focused = () => page.evaluate(() => document.activeElement.id);
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focused(), 'last', 'Shift+Tab on the first goes to the last');
    await page.keyboard.press('Tab');
    assert.equal(await focused(), 'first', 'Tab on the last goes to the first');
    await page.keyboard.press('Escape');
    assert.deepEqual(await log(page), ['escape']);
    const closed = await page.evaluate(() => ({
      overlay: document.querySelector('.onb-overlay') !== null,
      inert: [...document.body.children].some((c) => c.inert),
      focus: document.activeElement.id,
    }));
    assert.deepEqual(closed, { overlay: false, inert: false, focus: 'before' });
    await page.close();
  });
});

describe('pictures', () => {
  test('the shared classes in dark and light', async () => {
    for (const scheme of ['dark', 'light']) {
      const page = await openFixture();
      await page.evaluate((s) => {
        document.documentElement.dataset.scheme = s;
        for (const id of ['gallery', 'card', 'notice', 'notice-error']) document.getElementById(id).hidden = false;
        window.controls.keyCapture(document.getElementById('cap'), { value: 'f9' });
        window.controls.switchControl(document.getElementById('sw'), { checked: true });
        document.getElementById('gallery-row').append(window.controls.deviceSegment('gpu'));
      }, scheme);
      await frames(page);
      await screenshot(page, `controls-${scheme}`);
      await page.close();
    }
  });

  test('hidden rows, cards, notices, empties and chips take no space', async () => {
    const page = await openFixture();
    const displays = await page.evaluate(() => ['row', 'card', 'notice', 'empty', 'chip'].map((cls) => {
      const el = document.createElement('div');
      el.className = cls;
      el.hidden = true;
      document.body.append(el);
      return getComputedStyle(el).display;
    }));
    assert.deepEqual(displays, ['none', 'none', 'none', 'none', 'none']);
    await page.close();
  });
});
