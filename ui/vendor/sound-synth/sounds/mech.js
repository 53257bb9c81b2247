// "mech": dry, precise machined parts instead of glass, wood and air. No cue
// lands in extra room and nothing rings beyond a struck part's own decay;
// everything is band-pass clicks, knocks, contact and struck bar chords.
import { BAR, bandpass, contact, knock, layers, struck, tone } from './layers.js';

const N = { from: 'normal' };
const S = { from: 'strong' };
const STRETCH = { stretch: true };

// A short band-pass click of a machined part.
const tick = (frequency, q, decay, peak, extra) => bandpass(frequency, q, 0.001, decay, peak, extra);

export const MECH_THEME = Object.freeze({
  // A camera's shutter button over the knock of its housing.
  tap: {
    masterGain: 0.964,
    vary: { pitch: 0.02, level: 0.1 },
    layers: layers(
      tick(2650, 1.5, 0.00413, 0.08),
      knock(455, 0.0156, 0.02),
      tick(4600, 2, 0.00222, 0.05, N),
      tick(215, 2, 0.0216, 0.3, S),
    ),
  },
  // A short-travel key: its latch, the stem's clack, the bottom plate.
  type: {
    masterGain: 0.319,
    vary: { pitch: 0.05, level: 0.15 },
    layers: layers(
      tick(3600, 1.2, 0.004, 0.08),
      tick(1700, 3, 0.011, 0.2, N),
      knock(360, 0.018, 0.04),
      tick(150, 2, 0.03, 0.35, S),
    ),
  },
  // A detent wheel clicking one notch over.
  select: {
    masterGain: 0.427,
    layers: layers(
      tick(3100, 2.5, 0.006, 0.12, N),
      knock(520, 0.014, 0.03),
      knock(260, 0.022, 0.022, S),
    ),
  },
  // A latch snapping over centre.
  toggle: {
    masterGain: 0.348,
    layers: layers(
      tick(2200, 1.8, 0.009, 0.1),
      knock(390, 0.02, 0.04),
      tick(3700, 2, 0.005, 0.06, N),
      knock(195, 0.028, 0.025, S),
    ),
  },
  // A drawer on ball bearings running out to its stop.
  open: {
    masterGain: 0.617,
    layers: layers(
      bandpass(800, 1.8, 0.03, 0.045, 0.12, { glideTo: 1800, glideTime: 0.08 }),
      knock(520, 0.016, 0.03),
      struck(1318.51, 0.06, 0.006, BAR, 'normal'),
      tick(200, 2, 0.02, 0.2, S),
    ),
  },
  // The drawer running home and seating.
  close: {
    masterGain: 0.455,
    layers: layers(
      bandpass(1800, 1.8, 0.015, 0.04, 0.12, { glideTo: 700, glideTime: 0.06 }),
      knock(300, 0.022, 0.04),
      tick(2900, 2, 0.004, 0.06, N),
      tick(160, 2, 0.03, 0.3, S),
    ),
  },
  // A fifth struck on two small steel bars.
  success: {
    masterGain: 0.505,
    layers: layers(
      contact(2400, 0.05),
      struck(783.99, 0.2, 0.04, BAR),
      struck(1174.66, 0.17, 0.025, BAR),
      struck(392, 0.26, 0.025, BAR, 'strong'),
    ),
  },
  // D with the F a tenth above, stopped short by the hand.
  error: {
    masterGain: 0.449,
    layers: layers(
      contact(1200, 0.06),
      struck(293.66, 0.11, 0.05, BAR),
      struck(698.46, 0.085, 0.02, BAR),
      tick(240, 1.5, 0.025, 0.2, S),
    ),
  },
  // A carriage sliding along its rail.
  navigate: {
    masterGain: 0.498,
    layers: layers(
      bandpass(500, 1.6, 0.09, 0.08, 0.14, { glideTo: 1300, glideTime: 0.16 }),
      tick(2600, 2, 0.004, 0.05, N),
      bandpass(240, 1.2, 0.08, 0.1, 0.08, S),
    ),
  },
  warning: {
    masterGain: 0.456,
    layers: layers(
      contact(1600, 0.045),
      struck(440, 0.14, 0.04, BAR),
      struck(659.25, 0.12, 0.028, BAR),
      struck(220, 0.2, 0.02, BAR, 'strong'),
    ),
  },
  // A flywheel's hum rising and settling, never struck.
  loading: {
    masterGain: 0.128,
    layers: layers(
      tone(220, 0.3, 0.7, 0.025),
      tone(330, 0.3, 0.6, 0.008, N),
      bandpass(600, 1.5, 0.3, 0.5, 0.006, N),
      tone(110, 0.3, 0.8, 0.018, S),
    ),
  },
  // One dry struck bar, lower than success.
  ready: {
    masterGain: 0.546,
    layers: layers(
      contact(2000, 0.05),
      struck(523.25, 0.178, 0.05, BAR),
      struck(261.63, 0.242, 0.03, BAR, 'strong'),
    ),
  },
  // A small bell-metal chord that rings longest.
  attention: {
    masterGain: 0.5,
    layers: layers(
      contact(2800, 0.03),
      struck(987.77, 0.45, 0.03, BAR),
      struck(1318.51, 0.4, 0.02, BAR),
      struck(493.88, 0.5, 0.015, BAR, 'strong'),
    ),
  },
  // A ratchet winding up to its value.
  count: {
    masterGain: 0.61,
    vary: { pitch: 0.02, level: 0.1 },
    layers: layers(
      bandpass(1200, 2, 0.15, 0.55, 0.04, { glideTo: 2400, glideTime: 0.6, ...STRETCH }),
      bandpass(3000, 2.5, 0.15, 0.5, 0.015, { glideTo: 4200, glideTime: 0.6, ...STRETCH, ...N }),
      bandpass(300, 1.5, 0.15, 0.6, 0.05, { glideTo: 500, glideTime: 0.6, ...STRETCH, ...S }),
    ),
  },
});
