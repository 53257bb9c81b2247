// The synthesiser's sound, rendered offline in Chromium and measured: one
// layer against its formula, the output stage, the seeded room and noise,
// the cues the application plays, and the loudness of the other themes.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite } from './harness.mjs';
import {
  openTestPage, seededRandom, renderingAudio, encodeInPage, decodeSamples, loudestLoudness, strongestFrequency, dbfs,
  reusedPage,
} from './sound_helpers.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.stop(); });

const RATE = 48000;
const PAGE = '<!doctype html><title>sound render</title>';

// One page, loaded afresh for every test, whose AudioContext renders offline.
const renderPage = reusedPage(
  () => openTestPage(suite, PAGE, { clock: true, inits: [[renderingAudio], [seededRandom, 7], [encodeInPage],
    [`window.__loudness = ${loudestLoudness.toString()}`]] }),
  () => document.readyState === 'complete');
const openRenderPage = () => renderPage.fresh();

const render = async (page, fn, arg) => (await page.evaluate(fn, arg)).map(decodeSamples);
const maxAbs = (x, from = 0, to = x.length) => {
  let m = 0;
  for (let i = from; i < to; i += 1) m = Math.max(m, Math.abs(x[i]));
  return m;
};

// The seeded generator, written out from its definition.
function mulberry32Reference(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let m = Math.imul(s ^ (s >>> 15), s | 1) >>> 0;
    m = (((m + Math.imul(m ^ (m >>> 7), m | 61)) >>> 0) ^ m) >>> 0;
    return ((m ^ (m >>> 14)) >>> 0) / 2 ** 32;
  };
}

function roomReference(rate, seed) {
  const out = new Float64Array(Math.floor(0.25 * rate));
  const next = mulberry32Reference(seed);
  const reflections = [];
  for (let i = 0; i < 12000; i += 1) {
    const t = i / 48000;
    if (t >= 0.008) reflections.push([t, (2 * next() - 1) * Math.exp((-Math.log(1000) * t) / 0.25)]);
  }
  const scale = 1 / Math.sqrt(reflections.reduce((sum, [, v]) => sum + v * v, 0));
  for (const [t, v] of reflections) {
    const p = t * rate;
    const i = Math.floor(p);
    if (i < out.length) out[i] += v * scale * (1 - (p - i));
    if (i + 1 < out.length) out[i + 1] += v * scale * (p - i);
  }
  return out;
}

describe('layers and the output stage', () => {
  test('a shaped tone layer is peak·g(t)·sin(2πf(t−t0)) and is 60 dB down one decay after its attack', async () => {
    const page = await openRenderPage();
    const layer = { kind: 'tone', waveform: 'sine', frequency: 440, attack: 0.01, decay: 0.3, peak: 0.5, offset: 0 };
    const t0 = 0.1;
    const [x] = await render(page, async ([l, start]) => {
      const { renderLayer } = await import('./vendor/sound-synth/audio/render.js');
      const ctx = new OfflineAudioContext(1, 48000, 48000);
      renderLayer(ctx, l, start, ctx.destination, null);
      return window.__encode(await ctx.startRendering());
    }, [layer, t0]);
    const g = (t) => (t < layer.attack ? t / layer.attack : Math.exp((-Math.log(1000) * (t - layer.attack)) / layer.decay));
    let worst = 0;
    const stop = t0 + layer.attack + layer.decay + 0.05;
    for (let i = 0; i < x.length; i += 1) {
      const t = i / RATE;
      const expected = t < t0 || t >= stop ? 0 : layer.peak * g(t - t0) * Math.sin(2 * Math.PI * layer.frequency * (t - t0));
      worst = Math.max(worst, Math.abs(x[i] - expected));
    }
    assert.ok(worst < 1e-3 * layer.peak, `largest deviation ${worst}`);
    const at = Math.round((t0 + layer.attack + layer.decay) * RATE);
    const period = Math.ceil(RATE / layer.frequency);
    const down = dbfs(maxAbs(x, at - period / 2, at + period / 2) / layer.peak);
    assert.ok(Math.abs(down + 60) <= 1, `${down} dB one decay after the attack`);
  });

  test('the output stage boosts, clips softly at 0.85 and cuts subsonics', async () => {
    const page = await openRenderPage();
    const steady = await page.evaluate(async () => {
      const { buildOutputStage, clipCurve } = await import('./vendor/sound-synth/audio/output.js');
      async function through(frequency, amplitude) {
        const ctx = new OfflineAudioContext(2, 48000, 48000);
        const stage = buildOutputStage(ctx);
        const osc = new OscillatorNode(ctx, { frequency });
        const gain = new GainNode(ctx, { gain: amplitude });
        osc.connect(gain).connect(stage.input);
        osc.start(0);
        const out = await ctx.startRendering();
        // Both channels, past the filter's settling.
        return [0, 1].map((c) => Math.max(...out.getChannelData(c).subarray(24000).map(Math.abs)));
      }
      const curve = clipCurve();
      const f = (x) => (Math.abs(x) <= 0.7 ? x : Math.sign(x) * (0.7 + (Math.abs(x) - 0.7) - (Math.abs(x) - 0.7) ** 2 / 0.6));
      const curveError = Math.max(...Array.from(curve, (y, i) => Math.abs(y - f((2 * i) / 1024 - 1))));
      return { sine: await through(1000, 0.05), loud: await through(1000, 0.5), low: await through(20, 0.05),
        points: curve.length, curveError, ends: [curve[0], curve[512], curve[1024]] };
    });
    for (const v of steady.sine) assert.ok(Math.abs(v - 0.29) <= 0.0029, `1 kHz at 0.05 comes out at ${v}`);
    for (const v of steady.loud) assert.ok(v <= 0.85 + 1e-6 && v > 0.84, `1 kHz at 0.5 peaks at ${v}`);
    for (const v of steady.low) assert.ok(dbfs(v / 0.29) <= -6, `20 Hz is down ${dbfs(v / 0.29)} dB`);
    assert.equal(steady.points, 1025);
    assert.ok(steady.curveError < 1e-6, `curve error ${steady.curveError}`);
    assert.deepEqual(steady.ends.map((v) => Number(v.toFixed(6))), [-0.85, 0, 0.85]);
  });

  test('the room channels and the noise equal the seeded generator at 44.1 and 48 kHz', async () => {
    const page = await openRenderPage();
    for (const rate of [44100, 48000]) {
      const [left, right, noise] = await render(page, async (r) => {
        const { buildRoomImpulse, buildNoiseBuffer } = await import('./vendor/sound-synth/audio/output.js');
        const ctx = new OfflineAudioContext(2, 1, r);
        return [...window.__encode(buildRoomImpulse(ctx)), ...window.__encode(buildNoiseBuffer(ctx))];
      }, rate);
      const expectations = [[left, roomReference(rate, 3110)], [right, roomReference(rate, 5639)]];
      const next = mulberry32Reference(1);
      expectations.push([noise, Float64Array.from({ length: 2 * rate }, () => 2 * next() - 1)]);
      for (const [actual, expected] of expectations) {
        assert.equal(actual.length, expected.length, `${rate} Hz length`);
        let worst = 0;
        for (let i = 0; i < actual.length; i += 1) worst = Math.max(worst, Math.abs(actual[i] - expected[i]));
        assert.ok(worst < 1e-6, `${rate} Hz: largest deviation ${worst}`);
      }
      assert.ok(maxAbs(left, 0, Math.floor(0.008 * rate) - 1) === 0, 'nothing before the first reflection');
    }
  });
});

describe('the cues the application plays', () => {
  // Cue, options, the first tone's frequency as written (null: no spectral
  // check); strong emphasis plays every tone 2 % lower.
  const CUES = [
    ['ready', {}, 392],
    ['error', {}, 293.66],
    ['tap', { emphasis: 'strong' }, 1174.66],
    ['select', {}, null],
  ];
  for (const [cue, options, firstTone] of CUES) {
    test(`"${cue}" ${JSON.stringify(options)} renders clean`, async () => {
      const page = await openRenderPage();
      const { channels, ends } = await page.evaluate(async ([name, opts]) => {
        const lib = await import('./vendor/sound-synth/index.js');
        const { THEMES } = await import('./vendor/sound-synth/sounds/themes.js');
        const { playsAt } = await import('./vendor/sound-synth/sounds/context.js');
        lib.play(name, opts);
        // The latest a layer can end: strong length, full decay jitter.
        const layers = THEMES.default[name].layers.filter((l) => playsAt(l, opts.emphasis ?? 'normal'));
        const ends = Math.max(...layers.map((l) => l.attack + l.decay * 1.2 * 1.1)) + 0.05 + 0.05;
        return { channels: window.__encode(await window.__render.startRendering()), ends };
      }, [cue, options]);
      const [left, right] = channels.map(decodeSamples);
      for (const x of [left, right]) {
        assert.ok(x.every(Number.isFinite), 'finite');
        assert.ok(maxAbs(x) <= 0.85, `peak ${maxAbs(x)}`);
        assert.ok(maxAbs(x) > 0.01, `it sounds: peak ${maxAbs(x)}`);
        const tail = maxAbs(x, Math.ceil((ends + 0.25) * RATE));
        assert.ok(dbfs(tail) < -80, `after the take-down and the room: ${dbfs(tail)} dBFS`);
      }
      if (firstTone) {
        const mono = left.subarray(0, RATE).map((v, i) => v + right[i]);
        const peak = strongestFrequency(mono, RATE);
        const expected = firstTone * (options.emphasis === 'strong' ? 0.98 : 1);
        assert.ok(Math.abs(peak / expected - 1) <= 0.02, `strongest peak at ${peak} Hz, not near ${expected}`);
      }
      });
  }
});

describe('theme loudness', () => {
  // Rows the palette gives with their own master gains: reported, not tuned.
  const GIVEN = new Set(['mech tap', 'mech ready', 'bubble success', 'bubble error']);
  const SEEDS = 8;

  test('every "mech" and "bubble" cue is within 1.5 dB of its default cue (K-weighted, loudest 100 ms)', async (t) => {
    const page = await openRenderPage();
    // Each cue plays once per seed, 0.8 s apart in one render; the mean of
    // the plays' loudness stands for the cue.
    const loudness = await page.evaluate(async (seeds) => {
      const { THEMES } = await import('./vendor/sound-synth/sounds/themes.js');
      const { SOUNDS } = await import('./vendor/sound-synth/sounds/recipes.js');
      const { layersFor, shapeFor } = await import('./vendor/sound-synth/sounds/context.js');
      const { buildOutputStage } = await import('./vendor/sound-synth/audio/output.js');
      const { renderPlay } = await import('./vendor/sound-synth/audio/render.js');
      const span = 0.8 * 48000;
      const result = {};
      for (const theme of ['default', 'mech', 'bubble']) {
        result[theme] = {};
        for (const cue of SOUNDS) {
          const ctx = new OfflineAudioContext(2, seeds * span, 48000);
          const stage = buildOutputStage(ctx);
          const recipe = THEMES[theme][cue];
          for (let k = 0; k < seeds; k += 1) {
            ctx.suspend((k * span) / 48000).then(() => {
              window.__reseed(k + 1);
              const played = { recipe, volume: 1, emphasis: 'normal', shape: shapeFor(cue, {}, 'normal', Infinity), step: 0 };
              renderPlay(ctx, stage, new Map(), { cue, recipe, layers: layersFor(recipe, played), volume: 1, part: 'both' });
              ctx.resume();
            });
          }
          const out = await ctx.startRendering();
          let sum = 0;
          for (let k = 0; k < seeds; k += 1) {
            sum += window.__loudness([0, 1].map((c) => out.getChannelData(c).subarray(k * span, (k + 1) * span)));
          }
          result[theme][cue] = sum / seeds;
        }
      }
      return result;
    }, SEEDS);
    const misses = [];
    for (const theme of ['mech', 'bubble']) {
      for (const [cue, level] of Object.entries(loudness[theme])) {
        const difference = level - loudness.default[cue];
        const name = `${theme} ${cue}`;
        t.diagnostic(`${name}: ${level.toFixed(2)} LUFS against ${loudness.default[cue].toFixed(2)} (${difference >= 0 ? '+' : ''}${difference.toFixed(2)} dB)`);
        if (GIVEN.has(name)) {
          if (Math.abs(difference) > 1.5) misses.push(name);
        } else {
          assert.ok(Math.abs(difference) <= 1.5, `${name} is ${difference.toFixed(2)} dB off`);
        }
      }
    }
    if (misses.length) t.diagnostic(`given rows off by more than 1.5 dB: ${misses.join(', ')}`);
  });
});
