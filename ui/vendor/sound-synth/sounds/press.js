// "press": every cue is one press of a premium switch, a click at 4 kHz over
// a deep note that swells in and rings for about a second, letting go with a
// lighter click about 5 dB down. Outcomes are not pressed: they are notes
// alone, with a chord that says what happened. This theme alone lets go.
import { LANDED, click, knock, layers, note, ring, thud } from './layers.js';

const N = { from: 'normal' };
const S = { from: 'strong' };
const STRETCH = { stretch: true };

const PRESS_CLICK = 4000;
const LIFT_CLICK = 4800;

// Pitches of the theme.
const C2 = 65.41;
const E2 = 82.41;
const A2 = 110;
const G3 = 196;
const A3 = 220;
const C4 = 261.63;
const E4 = 329.63;
const G4 = 392;
const A4 = 440;
const E5 = 659.25;
const A5 = 880;

// Quick repeats walk up C, E, A.
const CHORD_WALK = Object.freeze([0, 4, 9]);
const EVEN = Object.freeze({ pitch: 0, level: 0.08 });

export const PRESS_THEME = Object.freeze({
  tap: {
    masterGain: 0.0431,
    walk: CHORD_WALK,
    vary: EVEN,
    layers: layers(
      click(PRESS_CLICK, 0.53),
      note(C2, 1.36, 0.12),
      thud(200, 0.0472, 0.15, S),
    ),
    release: layers(click(LIFT_CLICK, 0.28, N)),
  },
  // A key lands with a click over a knock onto 305 Hz and lifts with quieter
  // rings over a knock onto 414 Hz.
  type: {
    masterGain: 0.143,
    vary: EVEN,
    layers: layers(
      click(PRESS_CLICK, 0.45),
      knock(305, 0.03, 0.05),
      thud(150, 0.04, 0.12, S),
    ),
    release: layers(
      ring(LIFT_CLICK, 0.18, N),
      ring(3240, 0.09, N),
      knock(414, 0.022, 0.03),
    ),
  },
  select: {
    masterGain: 0.0265,
    vary: EVEN,
    layers: layers(
      click(PRESS_CLICK, 0.45),
      note(A2, 1.1, 0.1),
      thud(180, 0.04, 0.12, S),
    ),
    release: layers(click(LIFT_CLICK, 0.24, N)),
  },
  toggle: {
    masterGain: 0.0292,
    vary: EVEN,
    layers: layers(
      click(PRESS_CLICK, 0.5),
      note(E2, 1.2, 0.11),
      thud(220, 0.04, 0.14, S),
    ),
    release: layers(click(LIFT_CLICK, 0.27, N)),
  },
  open: {
    masterGain: 0.0745,
    walk: CHORD_WALK,
    vary: EVEN,
    layers: layers(
      click(PRESS_CLICK, 0.42),
      note(A2, 1.25, 0.1),
      thud(240, 0.045, 0.13, S),
    ),
    release: layers(click(LIFT_CLICK, 0.24, N)),
  },
  close: {
    masterGain: 0.0554,
    vary: EVEN,
    layers: layers(
      click(PRESS_CLICK, 0.45),
      note(E2, 0.9, 0.11),
      thud(170, 0.05, 0.15, S),
    ),
  },
  // Major, into the room.
  success: {
    masterGain: 0.09,
    room: LANDED,
    layers: layers(
      note(C4, 1.5, 0.09),
      note(E4, 1.4, 0.06),
      note(G4, 1.3, 0.05, 'normal'),
      note(C4 / 2, 1.6, 0.045, 'strong'),
    ),
  },
  // A low, spread minor over a soft thump.
  error: {
    masterGain: 0.0718,
    layers: layers(
      thud(120, 0.08, 0.15),
      note(A2, 1.2, 0.1),
      note(C4, 1, 0.05),
      note(E4, 0.9, 0.03, 'normal'),
      note(E2, 1.3, 0.06, 'strong'),
    ),
  },
  navigate: {
    masterGain: 0.095,
    vary: EVEN,
    layers: layers(
      click(PRESS_CLICK, 0.42),
      note(A2, 1, 0.1),
      thud(260, 0.04, 0.12, S),
    ),
  },
  // A plain fifth.
  warning: {
    masterGain: 0.0736,
    layers: layers(
      note(A3, 1.2, 0.09),
      note(E4, 1.1, 0.06),
      note(A2, 1.3, 0.05, 'strong'),
    ),
  },
  // One soft low note.
  loading: {
    masterGain: 0.0514,
    layers: layers(
      note(A2, 0.95, 0.07),
      note(A2 / 2, 1, 0.04, 'strong'),
    ),
  },
  ready: {
    masterGain: 0.0983,
    room: LANDED,
    layers: layers(
      note(G3, 1.78, 0.108),
      note(G3 / 2, 1.98, 0.054, 'strong'),
    ),
  },
  // A high bell, ringing longest.
  attention: {
    masterGain: 0.181,
    layers: layers(
      note(A5, 2.4, 0.05),
      note(E5, 2.2, 0.03, 'normal'),
      note(A4, 2.5, 0.03, 'strong'),
    ),
  },
  count: {
    masterGain: 0.08,
    vary: EVEN,
    layers: layers(
      click(PRESS_CLICK, 0.35),
      note(C4, 0.7, 0.06, undefined, STRETCH),
      note(E4, 0.6, 0.03, 'normal', STRETCH),
      note(C2, 0.9, 0.05, 'strong', STRETCH),
    ),
  },
});
