// The default palette: fourteen cues of struck glass and marimba bars, switch
// clicks, knocks and air; plus the cue names and the old names they replace.
import {
  BAR, MALLET, LANDED, bandpass, contact, knock, layers, lowpass, struck, tone,
} from './layers.js';

// The canonical cues, in their order.
export const SOUNDS = Object.freeze([
  'tap', 'type', 'select', 'toggle', 'open', 'close', 'success',
  'error', 'navigate', 'warning', 'loading', 'ready', 'attention', 'count',
]);

// Old names, mapped to the cue that does their job now.
export const ALIASES = Object.freeze({
  chime: 'success',
  sparkle: 'success',
  droplet: 'close',
  bloom: 'open',
  whisper: 'select',
  tick: 'select',
  press: 'tap',
  release: 'tap',
  page: 'navigate',
  pulse: 'tap',
  scan: 'select',
  arrival: 'navigate',
});

const CANONICAL = new Set(SOUNDS);

// A canonical name stands for itself, an alias for its cue, anything else
// (a value that is not text included) for nothing.
export function resolveName(name) {
  if (typeof name !== 'string') return null;
  if (CANONICAL.has(name)) return name;
  return Object.hasOwn(ALIASES, name) ? ALIASES[name] : null;
}

const N = { from: 'normal' };
const S = { from: 'strong' };
const STRETCH = { stretch: true };

export const DEFAULT_THEME = Object.freeze({
  // A nail's tick, a soft knock of body, then glass ringing briefly.
  tap: {
    masterGain: 0.39,
    vary: { pitch: 0.012, level: 0.12 },
    layers: layers(
      bandpass(4500, 1.2, 0.001, 0.00242, 0.03, N),
      tone(1174.66, 0.001, 0.18, 0.0135),
      tone(1180, 0.001, 0.164, 0.008),
      tone(3242, 0.001, 0.0827, 0.0055),
      knock(300, 0.0261, 0.02, N),
      tone(587.33, 0.002, 0.246, 0.009, S),
      knock(150, 0.0489, 0.014, S),
    ),
  },
  type: {
    masterGain: 0.375,
    vary: { pitch: 0.07, level: 0.2 },
    layers: layers(
      bandpass(3900, 0.8, 0.001, 0.00517, 0.08),
      bandpass(1550, 3.5, 0.001, 0.0144, 0.22, N),
      bandpass(310, 2.5, 0.002, 0.0254, 0.35),
      bandpass(140, 2, 0.002, 0.037, 0.45, S),
    ),
  },
  // A crisp detent over a small wooden knock.
  select: {
    masterGain: 0.306,
    layers: layers(
      bandpass(2800, 2.2, 0.001, 0.00749, 0.16, N),
      knock(415, 0.0194, 0.03),
      knock(208, 0.0313, 0.025, S),
    ),
  },
  toggle: {
    masterGain: 0.24,
    layers: layers(
      bandpass(1830, 1.6, 0.001, 0.0156, 0.12),
      knock(330, 0.0339, 0.045),
      bandpass(3150, 1.6, 0.001, 0.0124, 0.08, N),
      knock(165, 0.0375, 0.025, S),
    ),
  },
  open: {
    masterGain: 0.335,
    layers: layers(
      bandpass(600, 1.4, 0.05, 0.0558, 0.168, { glideTo: 1500, glideTime: 0.1 }),
      tone(659.25, 0.05, 0.165, 0.015),
      tone(1318.51, 0.05, 0.0883, 0.005, N),
      lowpass(250, 0.7, 0.04, 0.0779, 0.12, S),
    ),
  },
  close: {
    masterGain: 0.258,
    layers: layers(
      bandpass(1400, 1.4, 0.02, 0.054, 0.216, { glideTo: 540, glideTime: 0.07 }),
      tone(261.63, 0.003, 0.104, 0.02),
      bandpass(350, 2, 0.001, 0.0273, 0.2, N),
      bandpass(165, 2, 0.001, 0.0345, 0.3, S),
    ),
  },
  success: {
    masterGain: 0.566,
    room: LANDED,
    layers: layers(
      contact(1500, 0.04),
      struck(523.25, 0.333, 0.022, MALLET),
      struck(783.99, 0.391, 0.02, MALLET),
      struck(1318.51, 0.335, 0.014, MALLET),
      struck(261.63, 0.469, 0.02, MALLET, 'strong'),
    ),
  },
  // One muted low mallet chord, D with the F a tenth above, short.
  error: {
    masterGain: 0.501,
    layers: layers(
      contact(900, 0.05),
      struck(293.66, 0.138, 0.04, MALLET),
      struck(698.46, 0.106, 0.018, MALLET),
      bandpass(250, 1.5, 0.001, 0.0273, 0.2, S),
    ),
  },
  navigate: {
    masterGain: 0.322,
    layers: layers(
      bandpass(400, 1.2, 0.12, 0.111, 0.18, { glideTo: 1100, glideTime: 0.21 }),
      lowpass(540, 0.7, 0.09, 0.109, 0.045, N),
      lowpass(230, 0.7, 0.1, 0.144, 0.1, S),
    ),
  },
  warning: {
    masterGain: 0.437,
    layers: layers(
      contact(1200, 0.04),
      struck(440, 0.163, 0.038, MALLET),
      struck(659.25, 0.145, 0.03, MALLET),
      struck(220, 0.261, 0.02, MALLET, 'strong'),
    ),
  },
  // Swells in and fades within about a second, never struck.
  loading: {
    masterGain: 0.106,
    layers: layers(
      tone(196, 0.35, 0.969, 0.03),
      tone(392, 0.35, 0.9, 0.01),
      lowpass(500, 0.7, 0.35, 0.844, 0.006, N),
      tone(98, 0.35, 1.04, 0.02, S),
    ),
  },
  // A warm glass note, G, below success; a second mode 1.2 Hz sharp lets the
  // glass shimmer once.
  ready: {
    masterGain: 0.467,
    room: LANDED,
    layers: layers(
      contact(1500, 0.02),
      struck(392, 0.497, 0.026, BAR),
      tone(393.2, 0.003, 0.462, 0.012),
      struck(196, 0.612, 0.016, BAR, 'strong'),
    ),
  },
  attention: {
    masterGain: 0.551,
    layers: layers(
      contact(2500, 0.02),
      struck(880, 0.599, 0.018, BAR),
      tone(882, 0.003, 0.57, 0.01),
      struck(1318.51, 0.559, 0.014, BAR),
      struck(440, 0.649, 0.012, BAR, 'strong'),
    ),
  },
  // Lasts as long as the roll.
  count: {
    masterGain: 0.336,
    vary: { pitch: 0.02, level: 0.12 },
    layers: layers(
      bandpass(700, 1.2, 0.15, 0.611, 0.05, { glideTo: 1400, glideTime: 0.6, ...STRETCH }),
      tone(1046.5, 0.15, 0.721, 0.012, STRETCH),
      bandpass(2000, 2, 0.15, 0.652, 0.02, { glideTo: 3200, glideTime: 0.6, ...STRETCH, ...N }),
      tone(261.63, 0.15, 0.758, 0.015, { ...STRETCH, ...S }),
    ),
  },
});
