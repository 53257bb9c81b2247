// Recipe to audio nodes: each shaped layer becomes one oscillator or one
// stretch of the shared noise through a filter, into a gain that swells
// straight to its peak and dies away exponentially; a play's layers share a
// master gain into the output stage and a send into its room.
import { ROOM_SEND, SIXTY_DB } from './output.js';

export const SOURCE_STOP_PADDING = 0.05;
export const CLEANUP_MARGIN = 0.05;
export const HANDOFF_TIME = 0.08;
export const NOTE_HANDOFF_TIME = 0.4;
export const SILENCE_FADE = 0.015;
const HANDOFF_FLOOR = 0.0001;

// Gain 0 at the start, a straight swell to the peak, then an exponential
// approach to 0 that is 60 dB down one decay after the attack. A straight
// swell is heard from its first moment, where an exponential one would stay
// silent for most of its length.
function envelope(param, start, attack, decay, peak) {
  param.setValueAtTime(0, start);
  param.linearRampToValueAtTime(peak, start + attack);
  param.setTargetAtTime(0, start + attack, decay / SIXTY_DB);
}

function glide(param, start, layer) {
  param.setValueAtTime(layer.kind === 'tone' ? layer.frequency : layer.filterFrequency, start);
  if (layer.glideTo !== undefined) {
    param.exponentialRampToValueAtTime(layer.glideTo, start + (layer.glideTime ?? layer.attack + layer.decay));
  }
}

// Sounds one shaped layer at `start` (context time) into `destination`;
// `noise` is the shared noise buffer for noise layers. Returns the nodes it
// made and the time its source stops.
export function renderLayer(ctx, layer, start, destination, noise) {
  const stop = start + layer.attack + layer.decay + SOURCE_STOP_PADDING;
  const gain = ctx.createGain();
  envelope(gain.gain, start, layer.attack, layer.decay, layer.peak);
  gain.connect(destination);
  if (layer.kind === 'tone') {
    const osc = ctx.createOscillator();
    osc.type = layer.waveform ?? 'sine';
    glide(osc.frequency, start, layer);
    if (layer.detune !== undefined) osc.detune.setValueAtTime(layer.detune, start);
    osc.connect(gain);
    osc.start(start);
    osc.stop(stop);
    return { nodes: [osc, gain], stop };
  }
  const source = ctx.createBufferSource();
  source.buffer = noise;
  source.loop = true;
  const filter = ctx.createBiquadFilter();
  filter.type = layer.filterType;
  glide(filter.frequency, start, layer);
  if (layer.filterQ !== undefined) filter.Q.setValueAtTime(layer.filterQ, start);
  source.connect(filter);
  filter.connect(gain);
  // A different stretch of the same noise each time.
  source.start(start, Math.random() * noise.duration);
  source.stop(stop);
  return { nodes: [source, filter, gain], stop };
}

// Holds a gain at its present value and ramps it away from `now`.
export function fadeOut(param, now, time, exponential) {
  const value = param.value;
  param.cancelScheduledValues(now);
  param.setValueAtTime(value, now);
  if (exponential) param.exponentialRampToValueAtTime(HANDOFF_FLOOR, now + time);
  else param.linearRampToValueAtTime(0, now + time);
}

const handoffTime = (recipe) => (recipe.layers.some((layer) => layer.note) ? NOTE_HANDOFF_TIME : HANDOFF_TIME);

// Renders one play of `cue`: `layers` are its shaped layers, `volume` its
// volume, `part` "both", "press" or "release". `voices` maps a cue to its
// current play, so a repeat hands the previous one off instead of piling up.
export function renderPlay(ctx, stage, voices, { cue, recipe, layers, volume, part }) {
  const now = ctx.currentTime;
  const master = ctx.createGain();
  master.gain.value = recipe.masterGain * volume;
  master.connect(stage.input);
  const send = ctx.createGain();
  send.gain.value = ROOM_SEND * (recipe.room ?? 1);
  master.connect(send);
  send.connect(stage.room);
  stage.live.add(master);

  const voice = { master, fade: handoffTime(recipe) };
  if (part !== 'release') {
    const previous = voices.get(cue);
    if (previous) fadeOut(previous.master.gain, now, previous.fade, true);
    voices.set(cue, voice);
  }

  const nodes = [master, send];
  let end = 0;
  for (const layer of layers) {
    const made = renderLayer(ctx, layer, now + layer.offset, master, layer.kind === 'noise' ? stage.noise() : null);
    nodes.push(...made.nodes);
    end = Math.max(end, made.stop - now);
  }

  setTimeout(() => {
    if (voices.get(cue) === voice) voices.delete(cue);
    stage.live.delete(master);
    for (const node of nodes) node.disconnect();
  }, (end + CLEANUP_MARGIN) * 1000);
}

// Silences every sounding play within SILENCE_FADE; the room rings out.
export function silence(ctx, stage) {
  for (const master of stage.live) fadeOut(master.gain, ctx.currentTime, SILENCE_FADE, false);
  stage.live.clear();
}
