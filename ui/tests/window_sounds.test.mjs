// The window-sounds layer on a paused clock, with the synthesiser replaced by
// a recorder of every call; and once with the real synthesiser behind a
// confirmed hold.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite } from './harness.mjs';
import { openTestPage, moduleJs, recordingAudio, reusedPage } from './sound_helpers.mjs';
import { until } from './page_helpers.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.stop(); });

const KEY = 'brindle.ui-sound.v1';

const RECORDER = `window.__synth = [];
const note = (...call) => window.__synth.push([...call, Math.round(performance.now())]);
export const play = (name, options) => note('play', name, options ?? null);
export const press = (name, options) => note('press', name, options ?? null);
export const release = (name) => note('release', name);
export const setEnabled = (on) => note('setEnabled', on);
export const setTheme = (name) => note('setTheme', name);
export const setVolume = (v) => note('setVolume', v);
export const unlock = () => { note('unlock'); return Promise.resolve(true); };
export const themes = ['default'];
export const sounds = ['tap'];
export const bind = () => () => {};
`;

const PAGE = `<!doctype html><title>window sounds</title><script type="module">
window.__sound = await import('./sound.js');
</script>`;

// Storage as the next load should find it, planned in the session (which a
// reload keeps): `stored` is the text under the key (null: nothing), or
// 'throws' for storage that refuses every read and write.
function plannedStorage(key) {
  const plan = sessionStorage.getItem('__plan');
  if (plan === null) return;
  const { stored } = JSON.parse(plan);
  if (stored === 'throws') {
    const refuse = () => { throw new DOMException('denied', 'SecurityError'); };
    Object.defineProperty(window, 'localStorage', { get: refuse });
    return;
  }
  localStorage.clear();
  if (stored !== null) localStorage.setItem(key, stored);
}

const openSounds = () => openTestPage(suite, PAGE, {
  clock: true,
  inits: [[plannedStorage, KEY]],
  prepare: (p) => p.route(/\/vendor\/sound-synth\/index\.js$/, (route) => route.fulfill(moduleJs(RECORDER))),
});
const soundsPage = reusedPage(openSounds, () => Boolean(window.__sound));

// The page loaded afresh over `stored` (see plannedStorage).
async function loadWith(stored = null) {
  const page = await soundsPage.fresh();
  await page.evaluate((plan) => sessionStorage.setItem('__plan', plan), JSON.stringify({ stored }));
  return soundsPage.fresh();
}

const synth = (page) => page.evaluate(() => window.__synth);
const playsOf = async (page) => (await synth(page)).filter((c) => c[0] === 'play').map((c) => c.slice(1));
const run = (page, fn, arg) => page.evaluate(fn, arg);
const now = (page) => page.evaluate(() => Math.round(performance.now()));
const stored = (page) => page.evaluate((k) => localStorage.getItem(k), KEY);

// Runs the paused clock on to `ms` on the page's clock.
async function clockTo(page, ms) {
  const at = await now(page);
  if (ms > at) await page.clock.runFor(ms - at);
}

describe('loading', () => {
  // Stored text, then what the layer hands the synthesiser at load.
  const CASES = [
    [null, false, 0.6],
    [JSON.stringify({ enabled: true, volume: 0.3 }), true, 0.3],
    [JSON.stringify({ enabled: 'yes', volume: 0.9 }), false, 0.9],
    [JSON.stringify({ enabled: true }), true, 0.6],
    [JSON.stringify({ enabled: true, volume: 'loud' }), true, 'loud'],
    ['{not json', false, 0.6],
    [JSON.stringify([true, 1]), false, 0.6],
    [JSON.stringify('on'), false, 0.6],
    ['throws', false, 0.6],
  ];
  for (const [text, enabled, volume] of CASES) {
    test(`stored ${text ?? 'nothing'} loads ${enabled ? 'on' : 'off'} at volume ${volume}`, async () => {
      const page = await loadWith(text);
      const calls = await synth(page);
      assert.deepEqual(calls.slice(0, 2).map((c) => c.slice(0, 2)), [['setEnabled', enabled], ['setVolume', volume]],
        'handed over before anything can play');
      assert.equal(await run(page, () => window.__sound.soundEnabled()), enabled);
    });
  }
});

describe('etiquette', () => {
  const ON = JSON.stringify({ enabled: true, volume: 0.6 });

  test('a fresh install is silent: cue reports false and plays nothing', async () => {
    const page = await loadWith(null);
    assert.equal(await run(page, () => window.__sound.cue('ready')), false);
    assert.equal(await run(page, () => window.__sound.cue('tap', { emphasis: 'strong' })), false);
    await run(page, () => window.__sound.prime());
    await page.clock.runFor(3000);
    assert.deepEqual((await synth(page)).map((c) => c[0]), ['setEnabled', 'setVolume']);
  });

  test('the outcome clock starts at 0 on the page\'s clock: an outcome in the first second waits for its end', async () => {
    const page = await openSounds();
    await until(page, () => Boolean(window.__sound));
    await run(page, () => window.__sound.setSound(true));
    assert.ok(await now(page) < 1000);
    assert.equal(await run(page, () => window.__sound.cue('ready')), false);
    await page.clock.runFor(2000);
    const plays = await playsOf(page);
    assert.deepEqual([plays[0][0], ...plays.slice(1)], ['select', ['ready', null, 1000]]);
    await page.close();
  });

  // Each case: steps of [milliseconds after the load, call, arguments, what
  // it returns], then the plays expected as [cue, options, milliseconds after
  // the load]. The page loaded more than a second after the clock started.
  const CASES = [
    ['two outcomes 300 ms apart: the second plays 1000 ms after the first', [
      [0, 'cue', ['ready'], true],
      [300, 'cue', ['success'], false],
    ], [['ready', null, 0], ['success', null, 1000]]],
    ['ready, then error and warning within the second: one more follows, error', [
      [0, 'cue', ['ready'], true],
      [100, 'cue', ['error'], false],
      [200, 'cue', ['warning'], false],
      [300, 'cue', ['ready'], false],
    ], [['ready', null, 0], ['error', null, 1000]]],
    ['a queued cue keeps its options; an equal severity does not replace it', [
      [0, 'cue', ['success'], true],
      [100, 'cue', ['warning', { emphasis: 'strong' }], false],
      [200, 'cue', ['warning'], false],
    ], [['success', null, 0], ['warning', { emphasis: 'strong' }, 1000]]],
    ['an interaction cue plays at once and leaves the outcome clock alone', [
      [0, 'cue', ['ready'], true],
      [100, 'cue', ['tap', { emphasis: 'strong' }], true],
      [150, 'cue', ['select'], true],
      [1000, 'cue', ['error'], true],
    ], [['ready', null, 0], ['tap', { emphasis: 'strong' }, 100], ['select', null, 150], ['error', null, 1000]]],
    ['turning the sounds off drops the queued cue, though its timer was set', [
      [0, 'cue', ['ready'], true],
      [100, 'cue', ['error'], false],
      [200, 'setSound', [false], undefined],
      [300, 'setSound', [true], undefined],
    ], [['ready', null, 0], ['select', null, 300]]],
    ['after a quiet second an outcome plays at once again', [
      [0, 'cue', ['ready'], true],
      [1500, 'cue', ['error'], true],
      [2000, 'cue', ['ready'], false],
    ], [['ready', null, 0], ['error', null, 1500], ['ready', null, 2500]]],
  ];
  for (const [name, steps, expected] of CASES) {
    test(name, async () => {
      const page = await loadWith(ON);
      const start = await now(page);
      assert.ok(start > 1000);
      for (const [at, call, args, returns] of steps) {
        await clockTo(page, start + at);
        const result = await run(page, ([c, a]) => window.__sound[c](...a), [call, args]);
        assert.equal(result, returns, `${call}(${JSON.stringify(args)}) at ${at}`);
      }
      await page.clock.runFor(3000);
      assert.deepEqual((await playsOf(page)).map(([cue, options, at]) => [cue, options, at - start]), expected);
    });
  }

  test('turning on stores, tells subscribers, unlocks and plays "select" once; turning off plays nothing', async () => {
    const page = await loadWith(JSON.stringify({ enabled: false, volume: 0.4, theme: 'kept', extra: { a: 1 } }));
    await run(page, () => {
      window.__heard = [];
      const stop = window.__sound.onSoundChange((on) => window.__heard.push(['first', on, localStorage.getItem('brindle.ui-sound.v1')]));
      window.__sound.onSoundChange((on) => window.__heard.push(['second', on]));
      window.__sound.prime();
      window.__sound.setSound(true);
      window.__sound.prime();
      stop();
      window.__sound.setSound(0);
    });
    const calls = (await synth(page)).slice(2).map((c) => c.slice(0, -1));
    assert.deepEqual(calls, [['setEnabled', true], ['unlock'], ['play', 'select', null], ['unlock'], ['setEnabled', false]]);
    const heard = await run(page, () => window.__heard);
    assert.deepEqual(heard.map((h) => h.slice(0, 2)), [['first', true], ['second', true], ['second', false]]);
    assert.deepEqual(JSON.parse(heard[0][2]), { enabled: true, volume: 0.4, theme: 'kept', extra: { a: 1 } },
      'stored before the subscribers hear of it, unknown keys kept');
    assert.deepEqual(JSON.parse(await stored(page)), { enabled: false, volume: 0.4, theme: 'kept', extra: { a: 1 } });
    assert.equal(await run(page, () => window.__sound.soundEnabled()), false);
  });

  test('storage that refuses reads and writes: off at load, and the switch still works in the page', async () => {
    const page = await loadWith('throws');
    await run(page, () => window.__sound.setSound(true));
    assert.equal(await run(page, () => window.__sound.soundEnabled()), true);
    assert.equal(await run(page, () => window.__sound.cue('ready')), true);
    assert.deepEqual((await playsOf(page)).map((p) => p.slice(0, 2)), [['select', null], ['ready', null]]);
  });
});

describe('the real synthesiser behind a confirmed hold', () => {
  const HOLD_PAGE = `<!doctype html><title>hold</title><link rel="stylesheet" href="tokens.css">
<link rel="stylesheet" href="controls.css"><link rel="stylesheet" href="polish.css">
<button type="button" class="btn danger" id="hold" style="margin: 100px">Remove</button>
<script type="module">
import { holdToConfirm } from './polish.js';
window.__sound = await import('./sound.js');
window.__confirmed = 0;
holdToConfirm(document.getElementById('hold'), { label: 'Remove', onConfirm: () => { window.__confirmed += 1; } });
</script>`;

  // Opens the page with the audio context starting suspended, as a web view
  // starts it outside a gesture, and `stored` under the key.
  async function openHold(storedText) {
    const page = await openTestPage(suite, HOLD_PAGE, {
      clock: true,
      inits: [[recordingAudio], [({ key, text }) => {
        window.__audioState = 'suspended';
        if (text) localStorage.setItem(key, text);
      }, { key: KEY, text: storedText }]],
    });
    await until(page, () => Boolean(window.__sound));
    return page;
  }

  async function hold(page) {
    const box = await page.locator('#hold').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.clock.runFor(1900);
    await page.mouse.up();
    assert.equal(await run(page, () => window.__confirmed), 1);
    return page.evaluate(() => window.__plays());
  }

  const assertStrongTap = (tap, volume) => {
    assert.equal(Number(tap.gain[0][1].toPrecision(6)), Number((0.39 * volume).toPrecision(6)), 'at the stored volume');
    assert.deepEqual(tap.layers.map((l) => l.kind), ['noise', 'tone', 'tone', 'tone', 'tone', 'tone', 'tone'],
      'all seven layers of a strong tap');
    // Strong plays 2 % lower; the strike varies by up to 1.2 % and each mode by 0.5 %.
    tap.layers.slice(1, 4).forEach((l, i) => {
      const written = [1174.66, 1180, 3242][i];
      assert.ok(Math.abs(l.frequency / (0.98 * written) - 1) < 0.018, `${l.frequency} Hz for ${written}`);
    });
  };

  test('a hold confirmed after setSound(true) plays the strong "tap"', async () => {
    const page = await openHold(null);
    await run(page, () => window.__sound.setSound(true));
    const plays = await hold(page);
    assert.equal(plays.length, 2, 'the confirmation "select", then the hold');
    assert.deepEqual(plays[0].layers.map((l) => Math.round(l.frequency)), [2800, 664]);
    assertStrongTap(plays[1], 0.6);
    await page.close();
  });

  test('on a fresh launch with the sounds on, the hold\'s press starts audio inside the gesture', async () => {
    const page = await openHold(JSON.stringify({ enabled: true, volume: 0.5 }));
    const plays = await hold(page);
    assert.deepEqual(await page.evaluate(() => window.__audio.resumedIn), ['pointerdown']);
    assert.equal(plays.length, 1);
    assertStrongTap(plays[0], 0.5);
    await page.close();
  });
});
