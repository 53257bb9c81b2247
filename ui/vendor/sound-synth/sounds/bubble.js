// "bubble": made of water and playful; the only theme whose tones slide.
// Outcomes say what they mean in one glide: success rises a fifth, error
// sinks a fourth, warning settles onto one level note, attention bends up a
// fourth like a question.
import { LANDED, knock, layers, lowpass, tone } from './layers.js';

const N = { from: 'normal' };
const S = { from: 'strong' };
const STRETCH = { stretch: true };

// Input and surface cues vary lively; outcomes and progress steadily, so that
// a rise stays a rise.
export const LIVELY = Object.freeze({ pitch: 0.06, level: 0.1 });
export const STEADY = Object.freeze({ pitch: 0, level: 0.08 });

// A sine sliding from one frequency to another.
export function slide(from, to, time, decay, peak, extra = {}) {
  return tone(from, 0.002, decay, peak, { glideTo: to, glideTime: time, ...extra });
}

// A bubble rising: up by half in 0.04 s.
export const bloop = (frequency, decay, peak, extra = {}) => slide(frequency, 1.5 * frequency, 0.04, decay, peak, extra);

// A drop landing: up by half in 0.012 s.
export const drip = (frequency, decay, peak, extra = {}) =>
  slide(frequency, 1.5 * frequency, 0.012, decay, peak, { attack: 0.001, ...extra });

// A bubble bursting: 3.2 ms of low-passed noise.
export const pop = (frequency, peak, extra = {}) => lowpass(frequency, 0.9, 0.001, 0.0032, peak, extra);

export const BUBBLE_THEME = Object.freeze({
  tap: {
    masterGain: 0.43,
    vary: LIVELY,
    layers: layers(
      drip(1100, 0.06, 0.03),
      pop(2400, 0.08, N),
      bloop(330, 0.08, 0.02, S),
    ),
  },
  type: {
    masterGain: 0.386,
    vary: LIVELY,
    layers: layers(
      pop(3000, 0.1),
      drip(900, 0.025, 0.02),
      drip(1500, 0.03, 0.015, N),
      knock(200, 0.03, 0.04, S),
    ),
  },
  select: {
    masterGain: 0.346,
    vary: LIVELY,
    layers: layers(
      drip(880, 0.05, 0.025),
      pop(2000, 0.06, N),
      bloop(440, 0.06, 0.015, S),
    ),
  },
  // A bubble rising as the switch goes on; switching off it sinks.
  toggle: {
    masterGain: 0.336,
    vary: LIVELY,
    layers: layers(
      bloop(600, 0.07, 0.03),
      pop(1800, 0.07, N),
      bloop(300, 0.09, 0.018, S),
    ),
  },
  open: {
    masterGain: 0.673,
    vary: LIVELY,
    layers: layers(
      slide(400, 900, 0.09, 0.12, 0.03),
      drip(1800, 0.03, 0.008, N),
      slide(200, 450, 0.09, 0.14, 0.015, S),
    ),
  },
  close: {
    masterGain: 0.521,
    vary: LIVELY,
    layers: layers(
      slide(900, 400, 0.08, 0.1, 0.03),
      pop(1200, 0.07, N),
      knock(160, 0.04, 0.03, S),
    ),
  },
  // Rises a fifth, C to G.
  success: {
    masterGain: 0.52,
    room: LANDED,
    vary: STEADY,
    layers: layers(
      slide(523.25, 783.99, 0.08, 0.323, 0.04, { attack: 0.003 }),
      slide(1046.5, 1567.98, 0.08, 0.12, 0.01, { attack: 0.003, ...N }),
      slide(261.63, 392, 0.08, 0.391, 0.02, { attack: 0.003, ...S }),
    ),
  },
  // Sinks a fourth, F to C.
  error: {
    masterGain: 0.387,
    vary: STEADY,
    layers: layers(
      slide(349.23, 261.63, 0.14, 0.226, 0.045, { attack: 0.004 }),
      pop(900, 0.12, N),
      knock(147, 0.0556, 0.05, S),
    ),
  },
  // Water running past: a slow slide up an octave.
  navigate: {
    masterGain: 0.56,
    vary: LIVELY,
    layers: layers(
      slide(500, 1000, 0.18, 0.13, 0.025, { attack: 0.06 }),
      slide(1000, 2000, 0.18, 0.08, 0.006, { attack: 0.06, ...N }),
      slide(250, 500, 0.18, 0.15, 0.015, { attack: 0.06, ...S }),
    ),
  },
  // Settles onto one level note, A.
  warning: {
    masterGain: 0.5,
    vary: STEADY,
    layers: layers(
      slide(466.16, 440, 0.06, 0.2, 0.04, { attack: 0.003 }),
      pop(1000, 0.06, N),
      slide(233.08, 220, 0.06, 0.26, 0.02, { attack: 0.003, ...S }),
    ),
  },
  // A slow drop forming: swells in, never struck.
  loading: {
    masterGain: 0.116,
    vary: STEADY,
    layers: layers(
      slide(180, 196, 0.35, 0.9, 0.03, { attack: 0.35 }),
      slide(360, 392, 0.35, 0.8, 0.008, { attack: 0.35, ...N }),
      slide(90, 98, 0.35, 1, 0.018, { attack: 0.35, ...S }),
    ),
  },
  // A step up onto G, below success.
  ready: {
    masterGain: 0.528,
    room: LANDED,
    vary: STEADY,
    layers: layers(
      slide(349.23, 392, 0.06, 0.45, 0.035, { attack: 0.003 }),
      drip(1568, 0.05, 0.006, N),
      slide(174.61, 196, 0.06, 0.55, 0.018, { attack: 0.003, ...S }),
    ),
  },
  // Bends up a fourth like a question, and rings longest.
  attention: {
    masterGain: 0.535,
    vary: STEADY,
    layers: layers(
      slide(659.25, 880, 0.18, 0.6, 0.035, { attack: 0.004 }),
      slide(1318.51, 1760, 0.18, 0.3, 0.008, { attack: 0.004, ...N }),
      slide(329.63, 440, 0.18, 0.65, 0.015, { attack: 0.004, ...S }),
    ),
  },
  // Rises through the roll; counting down it falls.
  count: {
    masterGain: 0.18,
    vary: STEADY,
    layers: layers(
      slide(500, 1000, 0.6, 0.6, 0.03, { attack: 0.15, ...STRETCH }),
      slide(1000, 2000, 0.6, 0.5, 0.008, { attack: 0.15, ...STRETCH, ...N }),
      slide(250, 500, 0.6, 0.65, 0.015, { attack: 0.15, ...STRETCH, ...S }),
    ),
  },
});
