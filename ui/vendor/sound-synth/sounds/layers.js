// Layer builders: each spells one real material out of sine tones and bursts
// of filtered noise. A builder returns one layer or a list of layers; its last
// argument, when given, holds fields laid over every layer it makes.

// Room multiplier of results that land in the space (about 6 dB more room).
export const LANDED = 2;
// A flat, unresonant low-pass or high-pass corner (Q in dB).
export const FLAT_Q = -3;
// No mode of a struck part is centred above this.
export const MODE_CEILING = 5000;

const KNOCK_DROP = 1.6;
const KNOCK_DROP_TIME = 0.018;
const STRIKE_ATTACK = 0.003;
const SHORTEST_MODE = 0.028;
const MODE_DAMPING = 0.75;
const CLICK_BODY = 0.675;
const NOTE_SHARPNESS = 1.09;
const NOTE_SETTLE = 0.015;
const NOTE_SWELL = 0.11;

// Modes [ratio, level] of two struck materials.
export const BAR = Object.freeze([[1, 1], [2.76, 0.3], [5.4, 0.1]]); // a free glass or metal bar
export const MALLET = Object.freeze([[1, 1], [3.99, 0.2]]); // an undercut marimba bar

// Partials of a deep note: [multiple, share of the decay, level].
const NOTE_PARTIALS = [[1, 1, 1], [2, 0.9, 0.5], [3, 1, 0.04], [4, 0.73, 0.056]];

const withFrom = (from) => (from ? { from } : {});

export function tone(frequency, attack, decay, peak, extra = {}) {
  return { kind: 'tone', waveform: 'sine', frequency, attack, decay, peak, ...extra };
}

export function noise(filterType, filterFrequency, filterQ, attack, decay, peak, extra = {}) {
  return { kind: 'noise', filterType, filterFrequency, filterQ, attack, decay, peak, ...extra };
}

export const bandpass = (frequency, q, attack, decay, peak, extra) =>
  noise('bandpass', frequency, q, attack, decay, peak, extra);

export const lowpass = (frequency, q, attack, decay, peak, extra) =>
  noise('lowpass', frequency, q, attack, decay, peak, extra);

// A small hollow part knocked: a sine that drops onto its pitch.
export function knock(frequency, decay, peak, extra = {}) {
  return tone(KNOCK_DROP * frequency, 0.001, decay, peak,
    { glideTo: frequency, glideTime: KNOCK_DROP_TIME, ...extra });
}

// A bar struck: one sine per mode below the ceiling, the higher ones dying
// faster. Upper modes are ornament unless the caller names their emphasis.
export function struck(frequency, decay, peak, material, from, extra = {}) {
  return material
    .filter(([ratio]) => frequency * ratio <= MODE_CEILING)
    .map(([ratio, level], i) => tone(frequency * ratio, STRIKE_ATTACK,
      Math.max(SHORTEST_MODE, decay / ratio ** MODE_DAMPING), peak * level,
      { ...withFrom(i === 0 ? from : from ?? 'normal'), ...extra }));
}

// The mallet meeting the bar.
export function contact(hardness, peak, extra = {}) {
  return lowpass(hardness, FLAT_Q, 0.001, 0.0035, peak, extra);
}

// One resonance of a switch.
export function ring(frequency, peak, extra = {}) {
  return bandpass(frequency, 8, 0.001, 0.0055, peak, extra);
}

export function click(frequency, peak, extra = {}) {
  return [ring(frequency, peak, extra), ring(CLICK_BODY * frequency, 0.5 * peak, { filterQ: 2, ...extra })];
}

// Air moved by a part, sweeping over the decay.
export function air(from, to, decay, peak, extra = {}) {
  return bandpass(from, 1.5, 0.008, decay, peak, { glideTo: to, glideTime: decay, ...extra });
}

export function thud(frequency, decay, peak, extra = {}) {
  return lowpass(frequency, 0.7, 0.001, decay, peak, extra);
}

// A deep note that swells in, its partials settling onto pitch.
export function note(frequency, decay, peak, from, extra = {}) {
  return NOTE_PARTIALS.map(([multiple, share, level], i) => tone(
    NOTE_SHARPNESS * multiple * frequency, Math.min(NOTE_SWELL, decay / 2), decay * share, peak * level,
    { glideTo: multiple * frequency, glideTime: NOTE_SETTLE, note: true,
      ...withFrom(i < 2 ? from : from ?? 'normal'), ...extra }));
}

// Flattens builder results (single layers and lists) into one list.
export const layers = (...parts) => Object.freeze(parts.flat().map((layer) => Object.freeze(layer)));
