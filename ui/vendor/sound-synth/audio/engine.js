// The playback interface and the audio context's lifecycle: one shared
// context per page, created on the first play or unlock. Nothing here touches
// the page until then.
import { resolveName } from '../sounds/recipes.js';
import { THEMES, isTheme } from '../sounds/themes.js';
import { layersFor, nextWalkStep, resolveEmphasis, shapeFor } from '../sounds/context.js';
import { buildOutputStage } from './output.js';
import { renderPlay, silence } from './render.js';

// A play that waited this long for audio to start belongs to an earlier
// moment: a web view that refuses audio before a gesture may hold the resume
// until the next gesture, and the cue must not sound then.
export const RESUME_WAIT_MS = 1000;

const state = {
  enabled: true,
  volume: 1,
  theme: 'default',
  context: null,
  stage: null,
  voices: new Map(),
  lastPlayed: new Map(),
  walkSteps: new Map(),
  held: new Map(),
};

const clamp01 = (x) => Math.min(1, Math.max(0, x));

function audioContext() {
  if (state.context) return state.context;
  const Constructor = globalThis.AudioContext ?? globalThis.webkitAudioContext;
  if (typeof Constructor !== 'function') return null;
  try {
    state.context = new Constructor();
  } catch {
    return null;
  }
  return state.context;
}

// Resolves true once `ctx` runs; false when the resume is refused, throws, or
// has not finished within RESUME_WAIT_MS. Never rejects.
function startAudio(ctx) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), RESUME_WAIT_MS);
    const settle = (ok) => {
      clearTimeout(timer);
      resolve(ok);
    };
    try {
      Promise.resolve(ctx.resume()).then(() => settle(ctx.state === 'running'), () => settle(false));
    } catch {
      settle(false);
    }
  });
}

function render(ctx, cue, played, part) {
  const layers = layersFor(played.recipe, played, part);
  if (layers.length === 0) return;
  state.stage ??= buildOutputStage(ctx);
  renderPlay(ctx, state.stage, state.voices, { cue, recipe: played.recipe, layers, volume: played.volume, part });
}

const optionVolume = (v) => (Number.isFinite(v) ? clamp01(v) : 1);

// The common path of play, press and release. `interaction` holds the
// context (direction +1 or −1, key role, input kind, duration); `part` is
// "both", "press" or "release"; `gesture` names what presses (a key's code),
// so overlapping keys let go of their own presses.
export function playInContext(sound, options = {}, interaction = {}, part = 'both', gesture = undefined) {
  const cue = resolveName(sound);
  if (!cue || !state.enabled) return;
  const opts = options && typeof options === 'object' ? options : {};
  const holdKey = gesture === undefined || gesture === null || gesture === '' ? cue : `${cue}:${gesture}`;
  let played;
  if (part === 'release') {
    played = state.held.get(holdKey);
    if (!played) return;
    state.held.delete(holdKey);
  } else {
    state.held.delete(holdKey);
    const volume = state.volume * optionVolume(opts.volume);
    if (volume === 0) return;
    const recipe = THEMES[isTheme(opts.theme) ? opts.theme : state.theme][cue];
    const emphasis = resolveEmphasis(opts.emphasis);
    const now = performance.now();
    const since = state.lastPlayed.has(cue) ? now - state.lastPlayed.get(cue) : Infinity;
    state.lastPlayed.set(cue, now);
    const shape = shapeFor(cue, interaction, emphasis, since);
    const step = nextWalkStep(recipe, since, state.walkSteps.get(cue));
    state.walkSteps.set(cue, step);
    played = { recipe, volume, emphasis, shape, step };
    if (part === 'press') state.held.set(holdKey, played);
  }

  const ctx = audioContext();
  if (!ctx) return;
  if (ctx.state === 'running') {
    render(ctx, cue, played, part);
    return;
  }
  startAudio(ctx).then((ok) => {
    if (ok && state.enabled && ctx.state === 'running') render(ctx, cue, played, part);
  });
}

export function setEnabled(on) {
  if (typeof on !== 'boolean') return;
  state.enabled = on;
  if (on) return;
  state.held.clear();
  state.voices.clear();
  if (state.context && state.stage) silence(state.context, state.stage);
}

export function setTheme(name) {
  if (isTheme(name)) state.theme = name;
}

export function setVolume(volume) {
  if (Number.isFinite(volume)) state.volume = clamp01(volume);
}

// Starts audio from inside a user gesture; resolves whether cues can sound.
export async function unlock() {
  const ctx = audioContext();
  if (!ctx) return false;
  if (ctx.state === 'running') return true;
  return startAudio(ctx);
}
