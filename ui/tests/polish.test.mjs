// The live-activity pill and hold-to-confirm, driven on a paused clock, with
// a stand-in for the window sounds that records every cue.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, openPage, screenshot } from './harness.mjs';
import { SHELL_ANSWERS, until } from './page_helpers.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.stop(); });

const SOUND = `window.__sounds = [];
export function cue(name, options) { window.__sounds.push(options ? [name, options] : [name]); return true; }
export function prime() { window.__sounds.push(['prime']); }
`;

// The shell on a paused clock with the pill module loaded as window.__polish.
async function openPolish({ reducedMotion = 'no-preference' } = {}) {
  const page = await openPage(suite.browser, `${suite.origin}/shell.html#stats`, {
    clock: true,
    reducedMotion,
    answers: { ...SHELL_ANSWERS, stats_state: { pending: true } },
    prepare: (p) => p.route(/\/sound\.js$/, (route) =>
      route.fulfill({ status: 200, contentType: 'text/javascript; charset=utf-8', body: SOUND })),
  });
  await until(page, () => document.readyState === 'complete');
  await page.evaluate(async () => { window.__polish = await import('./polish.js'); });
  return page;
}

const run = (page, fn, arg) => page.evaluate(fn, arg);
// The cues played so far, once at least `count` of them have arrived (the
// sound module loads on the first cue).
async function sounds(page, count = 0) {
  await until(page, (n) => (window.__sounds?.length ?? 0) >= n, count);
  return page.evaluate(() => window.__sounds ?? []);
}

function pill(page) {
  return page.evaluate(() => {
    const q = (s) => document.querySelector(s);
    const p = q('.la-pill');
    if (!p) return null;
    const shown = (n) => !n.hidden;
    return {
      visible: shown(p),
      in: p.classList.contains('is-in'),
      phase: p.dataset.phase,
      busy: p.getAttribute('aria-busy'),
      label: q('.la-label').textContent,
      detail: q('.la-detail').textContent,
      bar: shown(q('.la-track')) ? [q('.la-fill').style.width, q('.la-track').getAttribute('aria-valuenow')] : null,
      retry: shown(q('[data-act="retry"]')),
      dismiss: shown(q('[data-act="dismiss"]')),
      said: [q('.la-sr').getAttribute('aria-live'), q('.la-sr').textContent],
      api: window.__polish.liveActivity.phase,
    };
  });
}

describe('live activity', () => {
  test('start, progress, success and the hide 2400 ms later', async () => {
    const page = await openPolish();
    await run(page, () => window.__polish.liveActivity.start('Speech model', 'warming up', () => {}));
    await page.clock.runFor(20);
    assert.deepEqual(await pill(page), {
      visible: true, in: true, phase: 'running', busy: 'true', label: 'Speech model', detail: 'Working, warming up',
      bar: null, retry: false, dismiss: false, said: ['polite', 'Speech model: Working. warming up'], api: 'running',
    });
    await run(page, () => window.__polish.liveActivity.update({ progress: 0.456, detail: 'downloading, 212 of 463 MB' }));
    let p = await pill(page);
    assert.deepEqual([p.bar, p.detail, p.said[1]], [['46%', '46'], 'Working, downloading, 212 of 463 MB',
      'Speech model: Working. warming up'], 'an update is drawn but not announced');
    await run(page, () => window.__polish.liveActivity.update({ progress: null }));
    assert.equal((await pill(page)).bar, null, 'a progress of null removes the bar');
    await run(page, () => window.__polish.liveActivity.update({ progress: 0.5 }));
    await run(page, () => window.__polish.liveActivity.succeed('ready'));
    p = await pill(page);
    assert.deepEqual([p.phase, p.busy, p.detail, p.bar, p.dismiss, p.retry, p.said],
      ['success', 'false', 'Done, ready', null, true, false, ['polite', 'Speech model: Done. ready']]);
    await page.clock.runFor(2390);
    assert.equal((await pill(page)).in, true, 'still shown before 2400 ms');
    await page.clock.runFor(20);
    p = await pill(page);
    assert.deepEqual([p.in, p.visible, p.api], [false, true, null], 'sliding out');
    await page.clock.runFor(230);
    assert.equal((await pill(page)).visible, false);
    assert.deepEqual(await sounds(page, 1), [['ready']]);
    await page.close();
  });

  test('a failure interrupts, stays, and offers Retry only with a retry function', async () => {
    const page = await openPolish();
    await run(page, () => {
      window.retried = 0;
      window.__polish.liveActivity.start('Speech model', 'warming up');
      window.__polish.liveActivity.fail('still not ready after two minutes');
    });
    let p = await pill(page);
    assert.deepEqual([p.phase, p.detail, p.retry, p.dismiss, p.said], ['failed', 'Failed, still not ready after two minutes',
      false, true, ['assertive', 'Speech model: Failed. still not ready after two minutes']]);
    await run(page, () => {
      window.__polish.liveActivity.start('Speech model', 'warming up', () => { window.retried += 1; });
      window.__polish.liveActivity.fail();
    });
    p = await pill(page);
    assert.deepEqual([p.detail, p.retry], ['Failed, warming up', true], 'fail without a detail keeps the last one');
    await page.clock.runFor(10000);
    assert.equal((await pill(page)).visible, true, 'a failure does not hide itself');
    await page.click('.la-pill [data-act="retry"]');
    assert.equal(await page.evaluate(() => window.retried), 1);
    await page.click('.la-pill [data-act="dismiss"]');
    await page.clock.runFor(230);
    p = await pill(page);
    assert.deepEqual([p.visible, p.api], [false, null]);
    assert.deepEqual(await sounds(page, 2), [['error'], ['error']]);
    await page.close();
  });

  test('calls without an activity change nothing; a start soon after a dismiss keeps the pill', async () => {
    const page = await openPolish();
    await run(page, () => {
      const a = window.__polish.liveActivity;
      a.dismiss();
      a.update({ detail: 'x' });
      a.succeed('y');
      a.fail('z');
    });
    assert.equal(await pill(page), null, 'nothing is built before the first start');
    await run(page, () => window.__polish.liveActivity.start('Speech model', 'warming up'));
    await page.clock.runFor(20);
    await run(page, () => {
      window.__polish.liveActivity.dismiss();
      window.__polish.liveActivity.update({ detail: 'late' });
    });
    await page.clock.runFor(100);
    await run(page, () => window.__polish.liveActivity.start('Speech model', 'trying again'));
    await page.clock.runFor(400);
    const p = await pill(page);
    assert.deepEqual([p.visible, p.in, p.detail], [true, true, 'Working, trying again']);
    assert.deepEqual(await sounds(page), []);
    await page.close();
  });

  for (const scheme of ['dark', 'light']) {
    test(`the preview's download picture, ${scheme}`, async () => {
      const page = await openPage(suite.browser, `${suite.origin}/shell.html?activity=download#settings`,
        { colorScheme: scheme, reducedMotion: 'reduce' });
      await page.waitForSelector('.la-pill.is-in');
      assert.equal(await page.textContent('.la-detail'), 'Working, downloading, 212 of 463 MB');
      const box = await page.$eval('.la-pill', (p) => { const r = p.getBoundingClientRect(); return [r.top, r.height]; });
      assert.ok(box[0] >= 56 + 10 - 1 && box[1] < 80, `the pill sits under the header: ${box}`);
      await screenshot(page, `pill-download-${scheme}`);
      await page.close();
    });
  }
});

describe('hold to confirm', () => {
  // Wires `count` danger buttons; each confirm is counted in window.confirms[i].
  function wire(page, options = [{}]) {
    return page.evaluate((list) => {
      window.confirms = list.map(() => 0);
      return list.map((o, i) => {
        const b = document.createElement('button');
        b.type = 'button';
        b.className = 'btn danger';
        b.id = `hold-${i}`;
        b.disabled = Boolean(o.disabled);
        b.style.margin = '200px 0 0 200px';
        b.style.alignSelf = 'flex-start';
        document.body.prepend(b);
        window.__polish.holdToConfirm(b, { label: 'Remove', ...o, onConfirm: () => { window.confirms[i] += 1; } });
        return { hint: document.getElementById(b.getAttribute('aria-describedby')).textContent,
          id: b.getAttribute('aria-describedby'), title: b.title, label: b.querySelector('.hold-label').textContent };
      });
    }, options);
  }
  const state = (page, i = 0) => page.evaluate((n) => {
    const b = document.getElementById(`hold-${n}`);
    return { confirms: window.confirms[n], classes: [...b.classList].filter((c) => c.startsWith('is-')),
      clip: b.querySelector('.hold-fill').style.clipPath, label: b.querySelector('.hold-label').textContent,
      hint: document.getElementById(b.getAttribute('aria-describedby')).textContent };
  }, i);

  async function pressOn(page, selector, button = 'left') {
    const box = await page.locator(selector).boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down({ button });
  }

  async function holdFor(page, selector, ms) {
    await pressOn(page, selector);
    await page.clock.runFor(ms);
    await page.mouse.up();
  }

  test('the hint names the duration; ids count the wired buttons', async () => {
    const page = await openPolish();
    const wired = await wire(page, [{}, { duration: 2500, doneLabel: 'Gone' }]);
    assert.deepEqual(wired, [
      { hint: 'Press and hold for 1.8 seconds to confirm.', id: 'hold-hint-1', title: 'Press and hold', label: 'Remove' },
      { hint: 'Press and hold for 2.5 seconds to confirm.', id: 'hold-hint-2', title: 'Press and hold', label: 'Remove' },
    ]);
    await page.click('#hold-0');
    assert.equal((await state(page)).confirms, 0, 'a plain click does nothing');
    await page.close();
  });

  test('letting go after 1 s drains; a full hold confirms once and stays done', async () => {
    const page = await openPolish();
    await wire(page);
    await pressOn(page, '#hold-0');
    await page.clock.runFor(1000);
    let s = await state(page);
    assert.deepEqual(s.classes, ['is-holding']);
    await screenshot(page, 'hold-midway-dark');
    await page.mouse.up();
    s = await state(page);
    assert.deepEqual([s.confirms, s.classes, s.clip], [0, [], 'inset(0px 100% 0px 0px)']);
    await holdFor(page, '#hold-0', 1900);
    s = await state(page);
    assert.deepEqual([s.confirms, s.classes, s.label, s.hint, s.clip], [1, ['is-done'], 'Removed', 'Confirmed.', 'inset(0px 0% 0px 0px)']);
    await holdFor(page, '#hold-0', 2000);
    assert.equal((await state(page)).confirms, 1, 'a done button stays done');
    assert.deepEqual(await sounds(page, 3), [['prime'], ['prime'], ['tap', { emphasis: 'strong' }]]);
    await page.close();
  });

  test('Space holds like the pointer; a key repeat, a right button or a disabled button start nothing', async () => {
    const page = await openPolish();
    await wire(page, [{}, { disabled: true }]);
    await page.focus('#hold-0');
    await page.evaluate(() => document.getElementById('hold-0').dispatchEvent(
      new KeyboardEvent('keydown', { key: ' ', repeat: true, bubbles: true })));
    assert.deepEqual((await state(page)).classes, [], 'a key repeat');
    await pressOn(page, '#hold-0', 'right');
    assert.deepEqual((await state(page)).classes, [], 'a right button');
    await page.mouse.up({ button: 'right' });
    await page.evaluate(() => document.getElementById('hold-1').dispatchEvent(
      new PointerEvent('pointerdown', { button: 0, bubbles: true })));
    assert.deepEqual((await state(page, 1)).classes, [], 'a disabled button');
    await page.keyboard.down(' ');
    await page.clock.runFor(1900);
    await page.keyboard.up(' ');
    assert.equal((await state(page)).confirms, 1);
    await page.close();
  });

  test('moving the pointer off the button cancels the hold', async () => {
    const page = await openPolish();
    await wire(page);
    await pressOn(page, '#hold-0');
    await page.clock.runFor(500);
    await page.mouse.move(5, 5);
    await page.clock.runFor(2000);
    await page.mouse.up();
    const s = await state(page);
    assert.deepEqual([s.confirms, s.classes], [0, []]);
    await page.close();
  });
});
