// Window sounds of the main window: a few soft synthesised cues for outcomes
// and confirmations. The etiquette lives here so no caller has to keep it:
// the sounds are off until the user opts in, outcome cues come at most once
// a second, and a burst of outcomes collapses into its most severe cue. The
// recording beeps of the native side are a different thing and never pass
// through here.
import { play, setEnabled, setVolume, unlock } from './vendor/sound-synth/index.js';

// Per-computer preference kept with the page: config.json refuses keys it
// does not know.
const STORAGE_KEY = 'brindle.ui-sound.v1';

// Outcome cues; the higher severity wins when a burst collapses. Any other
// cue is an interaction cue and is never held back.
export const SEVERITY = Object.freeze({ ready: 1, success: 2, warning: 3, attention: 4, error: 5 });
export const OUTCOME_GAP_MS = 1000;

// Stored keys other than `enabled` and `volume` are kept and written back.
function load() {
  const state = { enabled: false, volume: 0.6 };
  try {
    const stored = JSON.parse(localStorage.getItem(STORAGE_KEY));
    if (stored && typeof stored === 'object' && !Array.isArray(stored)) {
      return { ...state, ...stored, enabled: stored.enabled === true };
    }
  } catch {
    // Unreadable storage or text that is not JSON: the defaults stand.
  }
  return state;
}

function save() {
  try {
    localStorage.setItem(STORAGE_KEY, JSON.stringify(state));
  } catch {
    // Storage that refuses writes leaves the choice unsaved for this page.
  }
}

const state = load();
const subscribers = new Set();
let lastOutcomeAt = 0;
let queued = null;
let timer = null;

setEnabled(state.enabled);
setVolume(state.volume);

function playQueued() {
  timer = null;
  const next = queued;
  queued = null;
  if (!next || !state.enabled) return;
  lastOutcomeAt = performance.now();
  play(next.name, next.options);
}

// Plays one sound for one user-visible event. True when it played now; false
// when the sounds are off or the cue was queued or merged into a queued one.
export function cue(name, options) {
  if (!state.enabled) return false;
  if (!Object.hasOwn(SEVERITY, name)) {
    play(name, options);
    return true;
  }
  const now = performance.now();
  const wait = lastOutcomeAt + OUTCOME_GAP_MS - now;
  if (wait <= 0 && !queued) {
    lastOutcomeAt = now;
    play(name, options);
    return true;
  }
  if (!queued || SEVERITY[name] > SEVERITY[queued.name]) queued = { name, options };
  timer ??= setTimeout(playQueued, Math.max(wait, 0));
  return false;
}

// Turns the sounds on or off and stores the choice. Call it from inside the
// click that flips the switch: that click is the gesture the web view needs
// before it lets the page start audio.
export function setSound(on) {
  state.enabled = Boolean(on);
  setEnabled(state.enabled);
  if (!state.enabled) {
    clearTimeout(timer);
    timer = null;
    queued = null;
  }
  save();
  for (const fn of [...subscribers]) fn(state.enabled);
  if (state.enabled) {
    unlock();
    play('select');
  }
}

// Unlocks audio from the gesture that starts an action, so a cue played
// after an asynchronous step still sounds on a fresh launch.
export function prime() {
  if (state.enabled) unlock();
}

export const soundEnabled = () => state.enabled;

export function onSoundChange(fn) {
  subscribers.add(fn);
  return () => subscribers.delete(fn);
}
