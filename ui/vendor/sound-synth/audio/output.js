// The output stage every cue plays through: a fixed boost, a subsonic cut, a
// soft clip, and one faint stereo room; plus the shared noise they are made
// of. The room and the noise come from seeded generators, so they are the
// same on every page load at one sample rate.
import { FLAT_Q } from '../sounds/layers.js';

export const OUTPUT_GAIN = 5.8;
export const CLIP_KNEE = 0.7;
export const CLIP_POINTS = 1025;
export const SUBSONIC_HZ = 40;
export const NOISE_SECONDS = 2;
export const NOISE_SEED = 1;
export const ROOM_SECONDS = 0.25;
export const ROOM_PREDELAY = 0.008;
export const ROOM_LOWPASS = 3500;
export const ROOM_SEND = 0.08;
export const ROOM_DECAY_DB = 60;
export const ROOM_SEEDS = Object.freeze([3110, 5639]);
export const REFLECTIONS_PER_SECOND = 48000;

// ln(10^(60/20)): the exponent that falls 60 dB over one unit of time.
export const SIXTY_DB = 3 * Math.LN10;

// mulberry32: a small, well-mixed 32-bit generator; returns draws in [0, 1).
export function mulberry32(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let m = Math.imul(s ^ (s >>> 15), s | 1);
    m = (m + Math.imul(m ^ (m >>> 7), m | 61)) ^ m;
    return ((m ^ (m >>> 14)) >>> 0) / 4294967296;
  };
}

// The soft clip: straight up to the knee, then bending to 0.85 at full scale.
export function clipCurve(points = CLIP_POINTS) {
  const curve = new Float32Array(points);
  const room = 1 - CLIP_KNEE;
  for (let i = 0; i < points; i += 1) {
    const x = (2 * i) / (points - 1) - 1;
    const over = Math.abs(x) - CLIP_KNEE;
    curve[i] = over <= 0 ? x : Math.sign(x) * (CLIP_KNEE + over - (over * over) / (2 * room));
  }
  return curve;
}

// One channel of 2 s of white noise.
export function buildNoiseBuffer(ctx) {
  const length = Math.max(1, Math.floor(NOISE_SECONDS * ctx.sampleRate));
  const buffer = ctx.createBuffer(1, length, ctx.sampleRate);
  const data = buffer.getChannelData(0);
  const random = mulberry32(NOISE_SEED);
  for (let i = 0; i < length; i += 1) data[i] = 2 * random() - 1;
  return buffer;
}

// One room channel: sparse reflections dying 60 dB over the room's length,
// scaled to unit energy and spread between neighbouring samples.
function fillRoomChannel(data, sampleRate, seed) {
  const random = mulberry32(seed);
  const count = Math.round(ROOM_SECONDS * REFLECTIONS_PER_SECOND);
  const reflections = [];
  let energy = 0;
  for (let i = 0; i < count; i += 1) {
    const t = i / REFLECTIONS_PER_SECOND;
    if (t < ROOM_PREDELAY) continue;
    const value = (2 * random() - 1) * Math.exp((-(ROOM_DECAY_DB / 20) * Math.LN10 * t) / ROOM_SECONDS);
    reflections.push([t, value]);
    energy += value * value;
  }
  const scale = 1 / Math.sqrt(energy);
  for (const [t, value] of reflections) {
    const p = t * sampleRate;
    const at = Math.floor(p);
    const frac = p - at;
    if (at < data.length) data[at] += value * scale * (1 - frac);
    if (at + 1 < data.length) data[at + 1] += value * scale * frac;
  }
}

export function buildRoomImpulse(ctx) {
  const length = Math.floor(ROOM_SECONDS * ctx.sampleRate);
  const buffer = ctx.createBuffer(2, length, ctx.sampleRate);
  ROOM_SEEDS.forEach((seed, channel) => fillRoomChannel(buffer.getChannelData(channel), ctx.sampleRate, seed));
  return buffer;
}

// Builds the stage into `ctx.destination`: `input` is the output bus that
// every play's master gain feeds, `room` the room's input that the sends
// feed. `noise()` returns the shared noise buffer, built on first use.
export function buildOutputStage(ctx) {
  const input = ctx.createGain();
  input.gain.value = OUTPUT_GAIN;
  const subsonic = ctx.createBiquadFilter();
  subsonic.type = 'highpass';
  subsonic.frequency.value = SUBSONIC_HZ;
  subsonic.Q.value = FLAT_Q;
  const clip = ctx.createWaveShaper();
  clip.curve = clipCurve();
  input.connect(subsonic);
  subsonic.connect(clip);
  clip.connect(ctx.destination);

  const room = ctx.createBiquadFilter();
  room.type = 'lowpass';
  room.frequency.value = ROOM_LOWPASS;
  room.Q.value = FLAT_Q;
  const convolver = ctx.createConvolver();
  convolver.normalize = false;
  convolver.buffer = buildRoomImpulse(ctx);
  room.connect(convolver);
  convolver.connect(input);

  let noiseBuffer = null;
  return {
    input,
    room,
    live: new Set(),
    noise: () => (noiseBuffer ??= buildNoiseBuffer(ctx)),
  };
}
