// The synthesiser's behaviour, against an audio context that records every
// node and parameter call, on a paused clock; and once against Chromium's own
// audio context, where nothing may sound before the first gesture.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite } from './harness.mjs';
import { openTestPage, recordingAudio, reusedPage, seededRandom } from './sound_helpers.mjs';
import { until } from './page_helpers.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.stop(); });

const PAGE = `<!doctype html><title>synth</title><button id="b">b</button><script type="module">
window.__lib = await import('./vendor/sound-synth/index.js');
window.__engine = await import('./vendor/sound-synth/audio/engine.js');
</script>`;

const synthPage = reusedPage(
  () => openTestPage(suite, PAGE, { clock: true, inits: [[recordingAudio], [seededRandom, 3], [nextTask]] }),
  () => Boolean(window.__engine));

const plays = (page) => page.evaluate(() => window.__plays());
const near = (a, b, what, tolerance = 1e-9) => assert.ok(Math.abs(a - b) <= tolerance * Math.max(1, Math.abs(b)),
  `${what}: ${a} is not ${b}`);
// One task later (the paused clock holds timers, not messages): promises
// that settle at once have settled.
function nextTask() {
  window.__task = () => new Promise((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = resolve;
    channel.port2.postMessage(0);
  });
}
const settle = (page) => page.evaluate(() => window.__task());

// Each case runs in a fresh page; `run` drives it and checks what it recorded.
const CASES = [
  ['two taps within 70 ms: the second is quieter, shorter, darker; the first hands off over 80 ms', async (page) => {
    await page.evaluate(() => { window.__fixRandom(0.5); window.__lib.play('tap'); });
    await page.clock.runFor(50);
    await page.evaluate(() => window.__lib.play('tap'));
    const [first, second] = await plays(page);
    assert.equal(second.layers.length, first.layers.length);
    first.layers.forEach((a, i) => {
      const b = second.layers[i];
      near(b.peak / a.peak, 0.78 * (a.frequency >= 2500 ? 0.8 : 1), `peak of layer ${i + 1}`);
      near(b.decay / a.decay, 0.75, `decay of layer ${i + 1}`, 1e-6);
      near(b.frequency, a.frequency, `pitch of layer ${i + 1}`);
    });
    const now = second.layers[0].start;
    assert.deepEqual(first.gain.slice(1), [['cancelScheduledValues', now], ['setValueAtTime', 0.39, now],
      ['exponentialRampToValueAtTime', 0.0001, now + 0.08]]);
    assert.deepEqual(second.gain, [['value', 0.39]]);
  }],

  ['a release without a press plays nothing; a press then release of "press" tap plays both parts, unfaded', async (page) => {
    await page.evaluate(() => { window.__fixRandom(0.5); window.__lib.release('tap'); });
    assert.equal((await plays(page)).length, 0);
    await page.evaluate(() => { window.__lib.setTheme('press'); window.__lib.press('tap'); });
    await page.clock.runFor(100);
    await page.evaluate(() => window.__lib.release('tap'));
    const [down, up] = await plays(page);
    assert.deepEqual(down.layers.map((l) => l.kind), ['noise', 'noise', 'tone', 'tone', 'tone', 'tone']);
    assert.deepEqual(up.layers.map((l) => [l.kind, l.frequency]), [['noise', 4800], ['noise', 3240]]);
    // Start times are sums of seconds in floating point: 0.19 + 0.1 is not 0.29.
    assert.ok(Math.abs(up.layers[0].start - (down.layers[0].start + 0.1)) < 1e-9, 'the release sounds when it is asked for');
    assert.deepEqual(down.gain, [['value', 0.0431]], 'the press is not faded by its release');
    await page.evaluate(() => window.__lib.release('tap'));
    assert.equal((await plays(page)).length, 2, 'a press lets go once');
  }],

  ['the default theme has nothing to let go; a whole "press" tap lets go 90 ms after it presses', async (page) => {
    await page.evaluate(() => { window.__lib.press('tap'); window.__lib.release('tap'); });
    assert.equal((await plays(page)).length, 1);
    await page.evaluate(() => window.__lib.play('tap', { theme: 'press' }));
    const [, both] = await plays(page);
    const t = both.layers[0].start;
    assert.deepEqual(both.layers.map((l) => Number((l.start - t).toFixed(6))), [0, 0, 0, 0, 0, 0, 0.09, 0.09]);
  }],

  ['subtle leaves out every layer marked normal or strong', async (page) => {
    await page.evaluate(() => { window.__fixRandom(0.5); window.__lib.play('tap', { emphasis: 'subtle' }); });
    const [play] = await plays(page);
    assert.deepEqual(play.layers.map((l) => [l.frequency, Number(l.peak.toPrecision(6))]),
      [[1174.66, 0.0108], [1180, 0.0064], [3242, 0.0033]]);
  }],

  ['volume: clamped, a non-number ignored, an option multiplies; 0 plays nothing yet forgets the held press', async (page) => {
    await page.evaluate(() => {
      const lib = window.__lib;
      lib.setVolume(2);
      lib.play('select');
      lib.setVolume('loud');
      lib.play('error');
      lib.setVolume(0.5);
      lib.play('ready');
      lib.play('warning', { volume: 0.5 });
      lib.play('success', { volume: 'x' });
      lib.setVolume(1);
      lib.press('tap', { theme: 'press' });
      lib.press('tap', { theme: 'press', volume: 0 });
      lib.release('tap');
    });
    const gains = (await plays(page)).map((p) => Number(p.gain[0][1].toPrecision(6)));
    assert.deepEqual(gains, [0.306, 0.501, 0.2335, 0.10925, 0.283, 0.0431]);
  }],

  ['setEnabled(false) silences a ringing cue within 15 ms and refuses later plays; non-booleans change nothing', async (page) => {
    await page.evaluate(() => window.__lib.play('ready'));
    await page.clock.runFor(100);
    await page.evaluate(() => {
      window.__lib.setEnabled(false);
      window.__lib.play('ready');
      window.__lib.setEnabled('yes');
      window.__lib.play('ready');
    });
    let all = await plays(page);
    assert.equal(all.length, 1);
    const rounded = (calls) => calls.map(([name, ...args]) => [name, ...args.map((v) => Number(v.toFixed(6)))]);
    const now = all[0].layers[0].start + 0.1;
    assert.deepEqual(rounded(all[0].gain.slice(1)), rounded([['cancelScheduledValues', now], ['setValueAtTime', 0.467, now],
      ['linearRampToValueAtTime', 0, now + 0.015]]));
    await page.evaluate(() => { window.__lib.setEnabled(true); window.__lib.play('ready'); });
    all = await plays(page);
    assert.equal(all.length, 2);
    assert.deepEqual(all[0].gain.length, 4, 'a play silenced is not handed off again');
  }],

  ['"select" going back sounds 5 % lower, going forward 5 % higher; "navigate" back glides from end to start', async (page) => {
    for (const options of [{}, { direction: 'back' }, { direction: 'forward' }, { direction: 'up' }]) {
      await page.evaluate((o) => window.__lib.play('select', o), options);
      await page.clock.runFor(1500);
    }
    await page.evaluate(() => window.__lib.play('navigate'));
    await page.clock.runFor(1500);
    await page.evaluate(() => window.__lib.play('navigate', { direction: 'back' }));
    const [plain, back, forward, unknown, nav, navBack] = await plays(page);
    plain.layers.forEach((l, i) => {
      near(back.layers[i].frequency, l.frequency * 0.95, `back ${i + 1}`);
      near(forward.layers[i].frequency, l.frequency * 1.05, `forward ${i + 1}`);
      near(unknown.layers[i].frequency, l.frequency, `unknown ${i + 1}`);
      if (l.glideTo !== undefined) near(back.layers[i].glideTo, l.glideTo * 0.95, `back glide ${i + 1}`);
    });
    assert.deepEqual([nav.layers[0].frequency, nav.layers[0].glideTo], [400, 1100]);
    assert.deepEqual([navBack.layers[0].frequency, navBack.layers[0].glideTo], [1100, 400]);
    assert.deepEqual(navBack.layers.slice(1).map((l) => l.frequency), nav.layers.slice(1).map((l) => l.frequency));
  }],

  ['"count" with a duration of 5000 lasts as with 2000: 2.5 times the written time', async (page) => {
    for (const options of [{}, { duration: 5000 }, { duration: 2000 }]) {
      await page.evaluate((o) => { window.__fixRandom(0.5); window.__lib.play('count', o); }, options);
      await page.clock.runFor(1500);
    }
    const [plain, long, capped] = await plays(page);
    plain.layers.forEach((l, i) => {
      for (const key of ['attack', 'decay', 'glideTime']) {
        if (l[key] === undefined) continue;
        near(long.layers[i][key], l[key] * 2.5, `${key} of layer ${i + 1}`, 1e-6);
        near(capped.layers[i][key], long.layers[i][key], `${key} of layer ${i + 1} at 2000`, 1e-6);
      }
    });
  }],

  ['every play reads a different stretch of the noise and strikes a little differently', async (page) => {
    await page.evaluate(() => window.__lib.play('type'));
    await page.clock.runFor(1500);
    await page.evaluate(() => window.__lib.play('type'));
    const [a, b] = await plays(page);
    const offsets = [...a.layers, ...b.layers].map((l) => l.started[1]);
    assert.ok(offsets.every((o) => o >= 0 && o < 2), `offsets within the 2 s of noise: ${offsets}`);
    assert.equal(new Set(offsets).size, offsets.length, 'no two layers start at one point of the noise');
    assert.notEqual(a.layers[0].peak, b.layers[0].peak);
    for (const l of a.layers) {
      assert.equal(l.loop, true);
      near(l.stop - l.start, l.attack + l.decay + 0.05, 'a noise layer runs for attack + decay + 0.05 s');
    }
  }],

  ['names and options the library does not know are ignored; aliases play their cue; themes switch later plays', async (page) => {
    await page.evaluate(() => {
      window.__fixRandom(0.5);
      const lib = window.__lib;
      lib.play('nope');
      lib.play(42);
      lib.play('chime');
      lib.play('tap', { emphasis: 'loud', direction: 'up', input: 7, key: null, duration: 'long' });
      lib.setTheme('nope');
      lib.play('ready');
      lib.setTheme('mech');
      lib.play('ready');
      lib.play('ready', { theme: 'bubble' });
      lib.play('ready', { theme: 'constructor' });
    });
    const all = await plays(page);
    assert.deepEqual(all.map((p) => p.gain[0][1]), [0.566, 0.39, 0.467, 0.546, 0.528, 0.546]);
    assert.equal(all[1].layers.length, 5, 'a malformed emphasis plays as normal');
  }],

  ['quick repeats of "press" tap walk up C, E, A; a pause starts the walk again', async (page) => {
    await page.evaluate(() => { window.__fixRandom(0.5); window.__lib.setTheme('press'); });
    for (const wait of [0, 300, 300, 300, 1200]) {
      await page.clock.runFor(wait);
      await page.evaluate(() => window.__lib.play('tap'));
    }
    const steps = (await plays(page)).map((p) => Math.round(12 * Math.log2(p.layers[2].glideTo / 65.41)));
    assert.deepEqual(steps, [0, 4, 9, 0, 0]);
  }],

  ['overlapping key presses let go of their own press', async (page) => {
    await page.evaluate(() => {
      const play = window.__engine.playInContext;
      play('type', { theme: 'press', volume: 0.5 }, { key: 'printable' }, 'press', 'KeyA');
      play('type', { theme: 'press' }, { key: 'space' }, 'press', 'KeyB');
      play('type', {}, {}, 'release', 'KeyA');
      play('type', {}, {}, 'release', 'KeyA');
      play('type', {}, {}, 'release', 'KeyB');
    });
    const gains = (await plays(page)).map((p) => [p.layers.length, Number(p.gain[0][1].toPrecision(6))]);
    assert.deepEqual(gains, [[3, 0.0715], [3, 0.143], [3, 0.0715], [3, 0.143]]);
  }],

  ['a suspended context plays once its resume succeeds, and not when it is refused or sound went off', async (page) => {
    const unlocked = await page.evaluate(async () => {
      window.__audioState = 'suspended';
      window.__resume = 'reject';
      const lib = window.__lib;
      const results = [];
      results.push(await lib.unlock());
      lib.play('ready');
      window.__resume = 'throw';
      results.push(await lib.unlock());
      lib.play('ready');
      window.__resume = 'resolve';
      lib.play('error');
      lib.setEnabled(false);
      await window.__task();
      lib.setEnabled(true);
      results.push(await lib.unlock());
      lib.play('select');
      results.push(await lib.unlock(), window.__audio.resumes);
      return results;
    });
    await settle(page);
    assert.deepEqual(unlocked, [false, false, true, true, 5]);
    assert.deepEqual((await plays(page)).map((p) => p.gain[0][1]), [0.306]);
  }],

  ['a resume that never finishes drops the cue and unlock resolves false a second later', async (page) => {
    await page.evaluate(() => {
      window.__audioState = 'suspended';
      window.__resume = 'never';
      window.__lib.play('ready');
      window.__lib.unlock().then((v) => { window.__unlocked = v; });
    });
    await page.clock.runFor(1000);
    assert.equal(await page.evaluate(() => window.__unlocked), false);
    assert.equal((await plays(page)).length, 0);
  }],
];

describe('synthesiser', () => {
  // Each case starts from a freshly loaded page.
  for (const [name, run] of CASES) test(name, async () => run(await synthPage.fresh()));

  test('100 quick plays leave one voice per cue at most, and every node is disconnected after take-down', async () => {
    const page = await synthPage.fresh();
    const cues = ['tap', 'select', 'ready', 'error', 'type'];
    const order = [];
    for (let i = 0; i < 100; i += 1) {
      const cue = cues[(i * 7) % cues.length];
      order.push(cue);
      await page.evaluate((c) => window.__lib.play(c), cue);
      await page.clock.runFor(9);
    }
    const all = await plays(page);
    assert.equal(all.length, 100);
    const handedOff = (p) => p.gain.some((c) => c[0] === 'exponentialRampToValueAtTime');
    for (const cue of cues) {
      const mine = all.filter((_, i) => order[i] === cue);
      assert.deepEqual(mine.map(handedOff), mine.map((_, i) => i < mine.length - 1), `${cue}: one voice sounding`);
    }
    await page.clock.runFor(1500);
    const after = await plays(page);
    assert.ok(after.every((p) => p.disconnected), 'every play is taken down');
    assert.equal(await page.evaluate(() => window.__loose()), 0, 'no node stays connected');
  });
});

describe('before any gesture', () => {
  // Chromium's own audio context, with its node factories counted.
  function countSources() {
    window.__made = 0;
    const base = Object.getPrototypeOf(AudioContext.prototype);
    const original = base.createOscillator;
    base.createOscillator = function createOscillator(...args) {
      window.__made += 1;
      return original.apply(this, args);
    };
  }

  test('a cue played at load is dropped, not deferred; the same cue after a click sounds', async () => {
    const html = `<!doctype html><title>gesture</title><button id="b">play</button><script type="module">
import { play } from './vendor/sound-synth/index.js';
play('ready');
document.getElementById('b').addEventListener('click', () => play('ready'));
window.__loaded = true;
</script>`;
    const page = await openTestPage(suite, html, { clock: true, inits: [[countSources]] });
    await until(page, () => window.__loaded === true);
    await page.clock.runFor(1500);
    assert.equal(await page.evaluate(() => window.__made), 0, 'nothing before a gesture');
    await page.click('#b');
    await until(page, () => window.__made > 0);
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await page.evaluate(() => window.__made), 4, 'the four tones of "ready", once');
    await page.close();
  });
});
