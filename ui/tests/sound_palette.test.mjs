// The sound palette as data, in Node: the default cues expand into the
// layers they are written as, emphasis picks the layers it should, and every
// theme carries the same cues under the same arrangement rule.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { THEMES, THEME_NAMES, isTheme } from '../vendor/sound-synth/sounds/themes.js';
import { ALIASES, SOUNDS, resolveName } from '../vendor/sound-synth/sounds/recipes.js';
import { BAR, MALLET, struck } from '../vendor/sound-synth/sounds/layers.js';
import { playsAt, layersFor, shapeFor } from '../vendor/sound-synth/sounds/context.js';
import * as library from '../vendor/sound-synth/index.js';

const sig6 = (x) => Number(x.toPrecision(6));

// A layer as a row of the written tables: kind, Hz, glide target and time,
// Q, attack, decay, peak, and the emphases that play it.
function row(layer) {
  const hz = layer.kind === 'tone' ? layer.frequency : layer.filterFrequency;
  const kind = layer.kind === 'tone' ? 'tone' : `${layer.filterType}`;
  return [kind, sig6(hz), layer.glideTo === undefined ? null : [sig6(layer.glideTo), layer.glideTime],
    layer.filterQ ?? null, layer.attack, sig6(layer.decay), sig6(layer.peak), layer.from ?? 'all'];
}

const DEFAULT_ROWS = {
  ready: [
    ['lowpass', 1500, null, -3, 0.001, 0.0035, 0.02, 'all'],
    ['tone', 392, null, null, 0.003, 0.497, 0.026, 'all'],
    ['tone', 1081.92, null, null, 0.003, 0.2321, 0.0078, 'normal'],
    ['tone', 2116.8, null, null, 0.003, 0.140301, 0.0026, 'normal'],
    ['tone', 393.2, null, null, 0.003, 0.462, 0.012, 'all'],
    ['tone', 196, null, null, 0.003, 0.612, 0.016, 'strong'],
    ['tone', 540.96, null, null, 0.003, 0.285805, 0.0048, 'strong'],
    ['tone', 1058.4, null, null, 0.003, 0.172765, 0.0016, 'strong'],
  ],
  error: [
    ['lowpass', 900, null, -3, 0.001, 0.0035, 0.05, 'all'],
    ['tone', 293.66, null, null, 0.003, 0.138, 0.04, 'all'],
    ['tone', 1171.7, null, null, 0.003, 0.0488821, 0.008, 'normal'],
    ['tone', 698.46, null, null, 0.003, 0.106, 0.018, 'all'],
    ['tone', 2786.86, null, null, 0.003, 0.0375471, 0.0036, 'normal'],
    ['bandpass', 250, null, 1.5, 0.001, 0.0273, 0.2, 'strong'],
  ],
  tap: [
    ['bandpass', 4500, null, 1.2, 0.001, 0.00242, 0.03, 'normal'],
    ['tone', 1174.66, null, null, 0.001, 0.18, 0.0135, 'all'],
    ['tone', 1180, null, null, 0.001, 0.164, 0.008, 'all'],
    ['tone', 3242, null, null, 0.001, 0.0827, 0.0055, 'all'],
    ['tone', 480, [300, 0.018], null, 0.001, 0.0261, 0.02, 'normal'],
    ['tone', 587.33, null, null, 0.002, 0.246, 0.009, 'strong'],
    ['tone', 240, [150, 0.018], null, 0.001, 0.0489, 0.014, 'strong'],
  ],
  select: [
    ['bandpass', 2800, null, 2.2, 0.001, 0.00749, 0.16, 'normal'],
    ['tone', 664, [415, 0.018], null, 0.001, 0.0194, 0.03, 'all'],
    ['tone', 332.8, [208, 0.018], null, 0.001, 0.0313, 0.025, 'strong'],
  ],
};

describe('default palette', () => {
  for (const [cue, rows] of Object.entries(DEFAULT_ROWS)) {
    test(`"${cue}" expands into its written layers`, () => {
      assert.deepEqual(THEMES.default[cue].layers.map(row), rows);
    });
  }

  test('the recipe fields of the four cues the application plays', () => {
    const fields = (r) => [r.masterGain, r.room ?? null, r.vary ?? null, r.release ?? null, r.walk ?? null];
    assert.deepEqual(fields(THEMES.default.ready), [0.467, 2, null, null, null]);
    assert.deepEqual(fields(THEMES.default.error), [0.501, null, null, null, null]);
    assert.deepEqual(fields(THEMES.default.tap), [0.39, null, { pitch: 0.012, level: 0.12 }, null, null]);
    assert.deepEqual(fields(THEMES.default.select), [0.306, null, null, null, null]);
  });

  test('emphasis chooses the layers: a table of cue, emphasis and the layer numbers played', () => {
    const cases = [
      ['ready', 'subtle', [1, 2, 5]],
      ['ready', 'normal', [1, 2, 3, 4, 5]],
      ['ready', 'strong', [1, 2, 3, 4, 5, 6, 7, 8]],
      ['tap', 'strong', [1, 2, 3, 4, 5, 6, 7]],
      ['tap', 'subtle', [2, 3, 4]],
      ['error', 'normal', [1, 2, 3, 4, 5]],
    ];
    for (const [cue, emphasis, expected] of cases) {
      const played = THEMES.default[cue].layers.flatMap((layer, i) => (playsAt(layer, emphasis) ? [i + 1] : []));
      assert.deepEqual(played, expected, `${cue} ${emphasis}`);
      // The same through the shaping path a play takes.
      const recipe = THEMES.default[cue];
      const shaped = layersFor(recipe, { emphasis, shape: shapeFor(cue, {}, emphasis, Infinity), step: 0 }, 'both',
        () => 0.5);
      assert.equal(shaped.length, expected.length, `${cue} ${emphasis} shaped`);
    }
  });

  test('a struck part keeps only the modes at or below 5000 Hz', () => {
    assert.deepEqual(struck(1318.51, 0.559, 0.014, BAR).map((l) => sig6(l.frequency)), [1318.51, 3639.09]);
    assert.deepEqual(struck(1318.51, 0.335, 0.014, MALLET).map((l) => sig6(l.frequency)), [1318.51]);
    assert.deepEqual(struck(900, 0.3, 0.01, BAR, undefined).map((l) => l.from ?? 'all'), ['all', 'normal', 'normal']);
  });
});

describe('names', () => {
  test('every alias plays its cue; canonical names stand for themselves; anything else for nothing', () => {
    const expected = {
      chime: 'success', sparkle: 'success', droplet: 'close', bloom: 'open', whisper: 'select', tick: 'select',
      press: 'tap', release: 'tap', page: 'navigate', pulse: 'tap', scan: 'select', arrival: 'navigate',
    };
    assert.deepEqual({ ...ALIASES }, expected);
    for (const [alias, cue] of Object.entries(expected)) assert.equal(resolveName(alias), cue, alias);
    for (const cue of SOUNDS) assert.equal(resolveName(cue), cue);
    for (const other of ['Tap', 'toString', '__proto__', 'constructor', '', null, undefined, 3, ['tap'], { name: 'tap' }]) {
      assert.equal(resolveName(other), null, String(other));
    }
  });

  test('the library lists its themes and cues in order', () => {
    assert.deepEqual([...library.themes], ['default', 'mech', 'bubble', 'press']);
    assert.deepEqual([...library.sounds], ['tap', 'type', 'select', 'toggle', 'open', 'close', 'success', 'error',
      'navigate', 'warning', 'loading', 'ready', 'attention', 'count']);
    assert.deepEqual(THEME_NAMES, library.themes);
    assert.deepEqual(['default', 'press', 'Default', 'toString', 7].map(isTheme), [true, true, false, false, false]);
  });
});

describe('themes', () => {
  test('each theme has exactly the fourteen cues and keeps the arrangement rule', () => {
    for (const theme of THEME_NAMES) {
      assert.deepEqual(Object.keys(THEMES[theme]).sort(), [...SOUNDS].sort(), theme);
      for (const cue of SOUNDS) {
        const recipe = THEMES[theme][cue];
        const where = `${theme} ${cue}`;
        assert.ok(recipe.masterGain > 0 && recipe.layers.length > 0, where);
        assert.ok(recipe.layers.some((l) => !l.from), `${where}: a layer heard at every emphasis`);
        assert.ok(recipe.layers.some((l) => l.from === 'strong'), `${where}: a layer of its own for strong`);
        for (const layer of [...recipe.layers, ...(recipe.release ?? [])]) {
          assert.ok(layer.kind === 'tone' ? layer.frequency > 0 : layer.filterFrequency > 0, where);
          assert.ok(layer.attack > 0 && layer.decay > 0 && layer.peak > 0, where);
        }
      }
    }
  });

  test('only "press" lets go, on tap, type, select, toggle and open; only "bubble" slides beyond a knock', () => {
    for (const theme of THEME_NAMES) {
      const releasing = SOUNDS.filter((cue) => THEMES[theme][cue].release);
      assert.deepEqual(releasing, theme === 'press' ? ['tap', 'type', 'select', 'toggle', 'open'] : [], theme);
    }
    // A knock's 18 ms drop and a note's settle are bodies, not slides.
    const slides = (theme) => SOUNDS.some((cue) => THEMES[theme][cue].layers.some(
      (l) => l.kind === 'tone' && l.glideTo !== undefined && l.glideTime > 0.018));
    assert.deepEqual(THEME_NAMES.map(slides), [false, false, true, false]);
    for (const cue of SOUNDS) assert.equal(THEMES.mech[cue].room, undefined, `mech ${cue} has no extra room`);
  });

  const GIVEN = [
    ['mech', 'tap', { masterGain: 0.964, vary: { pitch: 0.02, level: 0.1 } }, [
      ['bandpass', 2650, null, 1.5, 0.001, 0.00413, 0.08, 'all'],
      ['tone', 728, [455, 0.018], null, 0.001, 0.0156, 0.02, 'all'],
      ['bandpass', 4600, null, 2, 0.001, 0.00222, 0.05, 'normal'],
      ['bandpass', 215, null, 2, 0.001, 0.0216, 0.3, 'strong'],
    ]],
    ['mech', 'ready', { masterGain: 0.546 }, [
      ['lowpass', 2000, null, -3, 0.001, 0.0035, 0.05, 'all'],
      ['tone', 523.25, null, null, 0.003, 0.178, 0.05, 'all'],
      ['tone', 1444.17, null, null, 0.003, 0.0831263, 0.015, 'normal'],
      ['tone', 2825.55, null, null, 0.003, 0.0502487, 0.005, 'normal'],
      ['tone', 261.63, null, null, 0.003, 0.242, 0.03, 'strong'],
      ['tone', 722.099, null, null, 0.003, 0.113014, 0.009, 'strong'],
      ['tone', 1412.8, null, null, 0.003, 0.0683156, 0.003, 'strong'],
    ]],
    ['bubble', 'success', { masterGain: 0.52, room: 2, vary: { pitch: 0, level: 0.08 } }, [
      ['tone', 523.25, [783.99, 0.08], null, 0.003, 0.323, 0.04, 'all'],
      ['tone', 1046.5, [1567.98, 0.08], null, 0.003, 0.12, 0.01, 'normal'],
      ['tone', 261.63, [392, 0.08], null, 0.003, 0.391, 0.02, 'strong'],
    ]],
    ['bubble', 'error', { masterGain: 0.387, vary: { pitch: 0, level: 0.08 } }, [
      ['tone', 349.23, [261.63, 0.14], null, 0.004, 0.226, 0.045, 'all'],
      ['lowpass', 900, null, 0.9, 0.001, 0.0032, 0.12, 'normal'],
      ['tone', 235.2, [147, 0.018], null, 0.001, 0.0556, 0.05, 'strong'],
    ]],
    ['press', 'tap', { masterGain: 0.0431, walk: [0, 4, 9], vary: { pitch: 0, level: 0.08 } }, [
      ['bandpass', 4000, null, 8, 0.001, 0.0055, 0.53, 'all'],
      ['bandpass', 2700, null, 2, 0.001, 0.0055, 0.265, 'all'],
      ['tone', 71.2969, [65.41, 0.015], null, 0.11, 1.36, 0.12, 'all'],
      ['tone', 142.594, [130.82, 0.015], null, 0.11, 1.224, 0.06, 'all'],
      ['tone', 213.891, [196.23, 0.015], null, 0.11, 1.36, 0.0048, 'normal'],
      ['tone', 285.188, [261.64, 0.015], null, 0.11, 0.9928, 0.00672, 'normal'],
      ['lowpass', 200, null, 0.7, 0.001, 0.0472, 0.15, 'strong'],
    ], [
      ['bandpass', 4800, null, 8, 0.001, 0.0055, 0.28, 'normal'],
      ['bandpass', 3240, null, 2, 0.001, 0.0055, 0.14, 'normal'],
    ]],
    ['press', 'ready', { masterGain: 0.0983, room: 2 }, [
      ['tone', 213.64, [196, 0.015], null, 0.11, 1.78, 0.108, 'all'],
      ['tone', 427.28, [392, 0.015], null, 0.11, 1.602, 0.054, 'all'],
      ['tone', 640.92, [588, 0.015], null, 0.11, 1.78, 0.00432, 'normal'],
      ['tone', 854.56, [784, 0.015], null, 0.11, 1.2994, 0.006048, 'normal'],
      ['tone', 106.82, [98, 0.015], null, 0.11, 1.98, 0.054, 'strong'],
      ['tone', 213.64, [196, 0.015], null, 0.11, 1.782, 0.027, 'strong'],
      ['tone', 320.46, [294, 0.015], null, 0.11, 1.98, 0.00216, 'strong'],
      ['tone', 427.28, [392, 0.015], null, 0.11, 1.4454, 0.003024, 'strong'],
    ]],
  ];

  test('the written rows of the other themes: a table of theme, cue, recipe fields and layers', () => {
    for (const [theme, cue, fields, rows, release] of GIVEN) {
      const recipe = THEMES[theme][cue];
      const where = `${theme} ${cue}`;
      for (const [key, value] of Object.entries(fields)) assert.deepEqual(recipe[key], value, `${where} ${key}`);
      assert.deepEqual(recipe.layers.map(row), rows, where);
      assert.deepEqual(recipe.release?.map(row), release, `${where} release`);
    }
    assert.ok(THEMES.press.tap.layers.filter((l) => l.note).length === 4, 'the note partials carry note');
  });
});
