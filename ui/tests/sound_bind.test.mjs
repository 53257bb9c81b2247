// The declarative binding, with the synthesiser's engine replaced by a
// recorder of what reaches it: cue, options, interaction, part and gesture.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite } from './harness.mjs';
import { openTestPage, moduleJs, reusedPage } from './sound_helpers.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.stop(); });

const ENGINE = `window.__calls = [];
export function playInContext(cue, options, interaction, part, gesture) {
  window.__calls.push([cue, options, interaction, part, gesture ?? null]);
}
`;

const PAGE = `<!doctype html><title>binding</title>
<style>body { font: 16px sans-serif } #root > * { display: block; margin: 6px; min-width: 80px; min-height: 24px }</style>
<div id="root">
  <button id="tap" data-sound-synth-tap>Tap</button>
  <button id="alias" data-sound-synth-tap="chime">Alias</button>
  <button id="unknown" data-sound-synth-tap="nope">Unknown</button>
  <button id="off" data-sound-synth-tap disabled>Off</button>
  <div data-sound-synth-emphasis="strong" data-sound-synth-theme="mech">
    <button id="deep" data-sound-synth-tap data-sound-synth-open><span id="deep-inner">Deep</span></button>
  </div>
  <label id="lab" data-sound-synth-toggle><input type="checkbox" id="box"> <span id="lab-text">Box</span></label>
  <button id="pressed" data-sound-synth-toggle aria-pressed="false">Pressed</button>
  <div role="listbox" id="list">
    <div role="option" data-sound-synth-select id="o0">zero</div>
    <span>not an option</span>
    <div role="option" data-sound-synth-select aria-selected="true" id="o1">one</div>
    <div role="option" data-sound-synth-select id="o2">two</div>
  </div>
  <select id="native" data-sound-synth-select><option>a</option><option selected>b</option><option>c</option></select>
  <input id="field" data-sound-synth-type value="abcd">
  <textarea id="area" data-sound-synth-type></textarea>
  <input id="secret" type="password" data-sound-synth-type>
  <div data-sound-synth-type><input id="inner-field"></div>
  <span id="hover" data-sound-synth-hover>hover</span>
  <span id="old-press" data-sound-synth-press>old press</span>
  <span id="old-release" data-sound-synth-release>old release</span>
  <span id="old-both" data-sound-synth-press data-sound-synth-release>old both</span>
</div>
<p id="outside">outside</p>
<script type="module">
import { bind } from './vendor/sound-synth/interactions/bind.js';
window.__bind = bind;
window.__unbind = bind();
</script>`;

const openBound = () => openTestPage(suite, PAGE, {
  clock: true,
  prepare: (p) => p.route(/\/vendor\/sound-synth\/audio\/engine\.js$/, (route) => route.fulfill(moduleJs(ENGINE))),
});

// Takes the calls recorded so far.
const take = (page) => page.evaluate(() => window.__calls.splice(0));

async function mouseDown(page, selector) {
  const box = await page.locator(selector).boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
}

// A touch or pen gesture as the browser reports it: pointer down, then either
// a cancel (a scroll took over) or pointer up and the click.
function pointerGesture(page, selector, pointerType, cancelled = false) {
  return page.evaluate(([s, type, cancel]) => {
    const el = document.querySelector(s);
    const init = { pointerType: type, bubbles: true, cancelable: true, composed: true, isPrimary: true, button: 0 };
    el.dispatchEvent(new PointerEvent('pointerdown', init));
    if (cancel) {
      el.dispatchEvent(new PointerEvent('pointercancel', init));
      return;
    }
    el.dispatchEvent(new PointerEvent('pointerup', init));
    el.dispatchEvent(new PointerEvent('click', { ...init, detail: 1 }));
  }, [selector, pointerType, cancelled]);
}

const call = (cue, options, interaction, part, gesture = null) => [cue, options, interaction, part, gesture];

const CASES = [
  ['a mouse presses on pointer down and lets go on the click', async (page) => {
    await mouseDown(page, '#tap');
    assert.deepEqual(await take(page), [call('tap', {}, { input: 'mouse' }, 'press')]);
    await page.mouse.up();
    assert.deepEqual(await take(page), [call('tap', {}, {}, 'release')]);
  }],

  ['a touch tap plays the whole cue on the click only; a touch that becomes a scroll plays nothing', async (page) => {
    await pointerGesture(page, '#tap', 'touch');
    await pointerGesture(page, '#tap', 'pen');
    assert.deepEqual(await take(page), [call('tap', {}, { input: 'touch' }, 'both'), call('tap', {}, { input: 'pen' }, 'both')]);
    await pointerGesture(page, '#tap', 'touch', true);
    assert.deepEqual(await take(page), []);
  }],

  ['Enter or Space on a focused button plays the whole cue with the keyboard shape', async (page) => {
    await page.focus('#tap');
    await page.keyboard.press('Enter');
    await page.keyboard.press(' ');
    assert.deepEqual(await take(page), [call('tap', {}, { input: 'keyboard' }, 'both'), call('tap', {}, { input: 'keyboard' }, 'both')]);
  }],

  ['an attribute naming a cue replaces it; empty or unknown keeps it; a disabled element plays nothing', async (page) => {
    await page.click('#alias');
    await page.click('#unknown');
    await page.click('#off', { force: true });
    await page.click('#outside');
    assert.deepEqual((await take(page)).map((c) => [c[0], c[3]]), [['success', 'press'], ['success', 'release'],
      ['tap', 'press'], ['tap', 'release']]);
  }],

  ['emphasis and theme come from the nearest ancestors; tap wins over open on one element', async (page) => {
    await page.click('#deep-inner');
    const options = { emphasis: 'strong', theme: 'mech' };
    assert.deepEqual(await take(page), [call('tap', options, { input: 'mouse' }, 'press'), call('tap', options, {}, 'release')]);
  }],

  ['a marked label around its check box plays once, on the forwarded click, reading the new state', async (page) => {
    await page.evaluate(() => { document.getElementById('lab').click(); document.getElementById('lab').click(); });
    assert.deepEqual(await take(page), [call('toggle', {}, { input: 'keyboard', direction: 1 }, 'both'),
      call('toggle', {}, { input: 'keyboard', direction: -1 }, 'both')]);
    await page.click('#lab-text');
    assert.deepEqual(await take(page), [call('toggle', {}, { input: 'mouse', direction: 1 }, 'press'),
      call('toggle', {}, {}, 'release')]);
    assert.equal(await page.isChecked('#box'), true);
  }],

  ['a toggle without native state reads aria-pressed before the page flips it', async (page) => {
    await page.evaluate(() => {
      const b = document.getElementById('pressed');
      b.addEventListener('click', () => b.setAttribute('aria-pressed', String(b.getAttribute('aria-pressed') !== 'true')));
      b.click();
      b.click();
      b.removeAttribute('aria-pressed');
      b.click();
    });
    assert.deepEqual((await take(page)).map((c) => c[2].direction ?? null), [1, -1, null]);
  }],

  ['custom options move from the ARIA choice, then from the last pick, recorded on the click', async (page) => {
    await mouseDown(page, '#o2');
    assert.deepEqual((await take(page))[0][2], { input: 'mouse', direction: 1 }, 'read at pointer down');
    await page.mouse.up();
    await page.click('#o2');
    await page.click('#o0');
    await page.evaluate(() => document.getElementById('o0').click());
    const directions = (await take(page)).filter((c) => c[3] !== 'release').map((c) => c[2].direction ?? null);
    assert.deepEqual(directions, [null, -1, null]);
  }],

  ['a native list sounds on its change, with the direction of its new index, and not on the press', async (page) => {
    await mouseDown(page, '#native');
    await page.mouse.up();
    await page.keyboard.press('Escape');
    assert.deepEqual(await take(page), []);
    await page.selectOption('#native', 'c');
    await page.selectOption('#native', 'a');
    await page.selectOption('#native', 'a');
    assert.deepEqual(await take(page), [call('select', {}, { direction: 1 }, 'both'),
      call('select', {}, { direction: -1 }, 'both'), call('select', {}, {}, 'both')]);
  }],

  ['keys that type press and let go, with their role and code; others stay silent', async (page) => {
    await page.focus('#field');
    await page.keyboard.press('x');
    await page.clock.runFor(50);
    await page.keyboard.press('Enter');
    await page.focus('#area');
    for (const key of ['Enter', ' ', 'Tab']) {
      await page.focus('#area');
      await page.clock.runFor(50);
      await page.keyboard.press(key);
    }
    await page.focus('#secret');
    await page.clock.runFor(50);
    await page.keyboard.press('y');
    await page.focus('#inner-field');
    await page.clock.runFor(50);
    await page.keyboard.press('z');
    assert.deepEqual(await take(page), [
      call('type', {}, { key: 'printable' }, 'press', 'KeyX'), call('type', {}, {}, 'release', 'KeyX'),
      call('type', {}, { key: 'enter' }, 'press', 'Enter'), call('type', {}, {}, 'release', 'Enter'),
      call('type', {}, { key: 'space' }, 'press', 'Space'), call('type', {}, {}, 'release', 'Space'),
    ]);
  }],

  ['holding Backspace keeps typing, 40 ms apart, until the caret reaches the start', async (page) => {
    await page.focus('#field');
    await page.keyboard.press('End');
    await page.keyboard.down('Backspace');
    await page.keyboard.down('Backspace');
    for (let i = 0; i < 4; i += 1) {
      await page.clock.runFor(50);
      await page.keyboard.down('Backspace');
    }
    await page.keyboard.up('Backspace');
    assert.equal(await page.inputValue('#field'), '');
    const calls = await take(page);
    assert.deepEqual(calls.map((c) => [c[2].key ?? null, c[3], c[4]]), [['delete', 'press', 'Backspace'],
      ['delete', 'press', 'Backspace'], ['delete', 'press', 'Backspace'], [null, 'release', 'Backspace']],
      'the second press came within 40 ms; the last two found nothing to remove');
  }],

  ['the letter lets go by its code when Shift is released first; Ctrl+C is silent, AltGr+Q types', async (page) => {
    await page.focus('#area');
    await page.keyboard.down('Shift');
    await page.keyboard.down('KeyA');
    await page.keyboard.up('Shift');
    await page.keyboard.up('KeyA');
    await page.clock.runFor(50);
    await page.keyboard.press('Control+c');
    await page.keyboard.press('Meta+v');
    await page.clock.runFor(50);
    await page.keyboard.press('Control+Alt+q');
    assert.deepEqual(await take(page), [
      call('type', {}, { key: 'printable' }, 'press', 'KeyA'), call('type', {}, {}, 'release', 'KeyA'),
      call('type', {}, { key: 'printable' }, 'press', 'KeyQ'), call('type', {}, {}, 'release', 'KeyQ'),
    ]);
  }],

  ['nothing types during an input-method composition', async (page) => {
    await page.evaluate(() => {
      const area = document.getElementById('area');
      area.focus();
      area.dispatchEvent(new KeyboardEvent('keydown', { key: 'a', code: 'KeyA', isComposing: true, bubbles: true }));
      area.dispatchEvent(new KeyboardEvent('keydown', { key: 'Process', code: 'KeyB', keyCode: 229, bubbles: true }));
      area.dispatchEvent(new KeyboardEvent('keydown', { key: 'b', code: 'KeyB', keyCode: 229, bubbles: true }));
    });
    assert.deepEqual(await take(page), []);
  }],

  ['the old attributes: hover on a fine mouse at most every 150 ms, press on down, release on up', async (page) => {
    const centre = async (s) => {
      const b = await page.locator(s).boundingBox();
      return [b.x + 4, b.y + b.height / 2];
    };
    await page.mouse.move(...(await centre('#hover')));
    await page.mouse.move(...(await centre('#outside')));
    await page.mouse.move(...(await centre('#hover')));
    await page.clock.runFor(200);
    await page.mouse.move(...(await centre('#outside')));
    await page.mouse.move(...(await centre('#hover')));
    assert.deepEqual(await take(page), [call('select', {}, { input: 'mouse' }, 'both'), call('select', {}, { input: 'mouse' }, 'both')]);
    for (const s of ['#old-press', '#old-release', '#old-both']) {
      await mouseDown(page, s);
      await page.mouse.up();
    }
    assert.deepEqual(await take(page), [call('tap', {}, { input: 'mouse' }, 'both'), call('tap', {}, { input: 'mouse' }, 'both'),
      call('tap', {}, { input: 'mouse' }, 'both')]);
  }],

  ['binding a root twice and unbinding once keeps the sounds; the last unbind removes them; nested roots play once', async (page) => {
    const clicks = async () => {
      await page.evaluate(() => document.getElementById('tap').click());
      return (await take(page)).length;
    };
    await page.evaluate(() => {
      window.__second = window.__bind();
      window.__inner = window.__bind(document.getElementById('root'));
    });
    assert.equal(await clicks(), 1, 'under two roots, once');
    await page.evaluate(() => { window.__second(); window.__second(); });
    assert.equal(await clicks(), 1, 'one holder of the document is left');
    await page.evaluate(() => window.__unbind());
    assert.equal(await clicks(), 1, 'the inner root still holds');
    await page.evaluate(() => window.__inner());
    assert.equal(await clicks(), 0, 'unbound');
    await page.evaluate(() => { window.__again = window.__bind(); });
    await page.evaluate(() => {
      const late = document.createElement('button');
      late.id = 'late';
      late.textContent = 'late';
      late.setAttribute('data-sound-synth-close', '');
      document.body.append(late);
    });
    await page.click('#late');
    assert.deepEqual((await take(page)).map((c) => c[0]), ['close', 'close'], 'elements added later sound too');
  }],
];

describe('declarative binding', () => {
  // Each case starts from a freshly loaded page.
  const bound = reusedPage(openBound, () => Boolean(window.__unbind));
  after(() => bound.close());
  for (const [name, run] of CASES) test(name, async () => run(await bound.fresh()));
});
