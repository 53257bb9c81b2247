// Shaping by context: how the interaction that asks for a cue (emphasis,
// repeat speed, key, pointer kind, direction, duration) bends its recipe, and
// the layers one play sounds.

// Layers centred at or above this count as bright.
export const BRIGHT_HZ = 2500;
export const WALK_GAP_MS = 1000;
export const FAST_MS = 70;
export const SLOW_MS = 220;
export const DIRECTION_STEP = 0.05;
export const COUNT_MS = 800;
export const COUNT_MIN_MS = 300;
export const COUNT_MAX_MS = 2000;
export const DECAY_JITTER = 0.1;
export const MODE_JITTER = 0.005;
export const RELEASE_GAP = 0.09;

const NEUTRAL = Object.freeze({ pitch: 1, level: 1, length: 1, bright: 1, tail: 1, sweep: 1, time: 1 });

export const EMPHASIS = Object.freeze({
  subtle: { level: 0.8, length: 0.85, bright: 0.75 },
  normal: {},
  strong: { pitch: 0.98, level: 1.08, length: 1.2, bright: 1.1 },
});

export const KEYS = Object.freeze({
  printable: {},
  space: { pitch: 0.86, level: 1.08, length: 1.15 },
  delete: { pitch: 0.92, level: 0.9, bright: 0.8 },
  enter: { pitch: 0.8, level: 1.12, length: 1.25 },
});

export const INPUTS = Object.freeze({
  mouse: {},
  touch: { pitch: 0.97, level: 0.92, bright: 0.45 },
  pen: { pitch: 1.02, bright: 1.3 },
  keyboard: { pitch: 0.94, length: 0.85, bright: 0.7 },
});

export const RANK = Object.freeze({ subtle: 0, normal: 1, strong: 2 });
export const CADENCE_CUES = new Set(['type', 'select', 'tap', 'toggle', 'navigate']);
export const REVERSIBLE = new Set(['navigate', 'toggle', 'count']);

const DIRECTIONS = { forward: 1, back: -1 };

const clamp = (x, lo, hi) => Math.min(hi, Math.max(lo, x));
const own = (table, key) => typeof key === 'string' && Object.hasOwn(table, key);

export const resolveEmphasis = (emphasis) => (own(RANK, emphasis) ? emphasis : 'normal');

// A layer plays when the play's emphasis ranks at least as high as its `from`.
export const playsAt = (layer, emphasis) => !layer.from || RANK[emphasis] >= RANK[layer.from];

// The interaction a play's options describe; malformed values drop out.
export function interactionFrom(options = {}) {
  const interaction = {};
  if (own(DIRECTIONS, options.direction)) interaction.direction = DIRECTIONS[options.direction];
  if (own(KEYS, options.key)) interaction.key = options.key;
  if (own(INPUTS, options.input)) interaction.input = options.input;
  if (Number.isFinite(options.duration)) interaction.duration = options.duration;
  return interaction;
}

function multiply(shape, factors) {
  for (const [name, factor] of Object.entries(factors)) shape[name] *= factor;
}

// Quick repeats come out quieter, shorter, darker and with less tail.
function cadence(sinceMs) {
  const speed = clamp((SLOW_MS - sinceMs) / (SLOW_MS - FAST_MS), 0, 1);
  return { level: 1 - 0.22 * speed, length: 1 - 0.25 * speed, bright: 1 - 0.2 * speed, tail: 1 - 0.8 * speed };
}

// The seven shaping factors of one play of `cue`; `sinceMs` is the time since
// the cue's last play (Infinity on its first).
export function shapeFor(cue, interaction, emphasis, sinceMs) {
  const shape = { ...NEUTRAL };
  const { direction, key, input, duration } = interaction ?? {};
  multiply(shape, EMPHASIS[resolveEmphasis(emphasis)]);
  if (CADENCE_CUES.has(cue)) multiply(shape, cadence(sinceMs));
  if (cue === 'type' && own(KEYS, key)) multiply(shape, KEYS[key]);
  if (cue === 'tap' && own(INPUTS, input)) multiply(shape, INPUTS[input]);
  if (cue === 'select' && (direction === 1 || direction === -1)) shape.pitch *= 1 + DIRECTION_STEP * direction;
  if (cue === 'count' && Number.isFinite(duration)) {
    shape.time *= clamp(duration, COUNT_MIN_MS, COUNT_MAX_MS) / COUNT_MS;
  }
  if (REVERSIBLE.has(cue) && direction === -1) shape.sweep *= -1;
  return shape;
}

// The recipe's walk step for a play `sinceMs` after the cue's last one.
export function nextWalkStep(recipe, sinceMs, previous) {
  const n = recipe.walk?.length ?? 0;
  if (n > 0 && sinceMs < WALK_GAP_MS) return ((previous ?? -1) + 1) % n;
  return 0;
}

// 1 + u × amount with u uniform in −1..1.
const nudge = (amount, random) => 1 + (2 * random() - 1) * amount;

function shapeLayer(layer, shape, strike, walkFactor, varies, random) {
  const tone = layer.kind === 'tone';
  const reference = tone ? layer.frequency : layer.filterFrequency;
  const offset = layer.offset ?? 0;
  const pitchFactor = clamp(shape.pitch, 0.75, 1.25);
  const gain = clamp(shape.level * (reference >= BRIGHT_HZ ? shape.bright : 1) * (offset > 0 ? shape.tail : 1), 0, 1.5);
  const length = clamp(shape.length, 0.6, 1.6);
  const tune = tone ? (varies ? nudge(MODE_JITTER, random) : 1) : strike.force;
  const pitch = pitchFactor * strike.pitch * tune * (layer.note ? walkFactor : 1);
  const stretch = layer.stretch ? shape.time : 1;
  const decay = layer.decay * length * stretch * (varies ? nudge(DECAY_JITTER, random) : 1);
  let [from, to] = [reference, layer.glideTo];
  if (shape.sweep < 0 && to !== undefined) [from, to] = [to, from];

  const shaped = { kind: layer.kind, attack: layer.attack * stretch, decay, peak: layer.peak * gain * strike.force,
    offset: offset * shape.time };
  if (tone) {
    shaped.waveform = layer.waveform ?? 'sine';
    shaped.frequency = from * pitch;
    if (layer.detune !== undefined) shaped.detune = layer.detune;
  } else {
    shaped.filterType = layer.filterType;
    shaped.filterFrequency = from * pitch;
    if (layer.filterQ !== undefined) shaped.filterQ = layer.filterQ;
  }
  if (to !== undefined) shaped.glideTo = to * pitch;
  if (layer.glideTime !== undefined) shaped.glideTime = layer.glideTime * stretch;
  if (layer.note) shaped.note = true;
  return shaped;
}

// The shaped layers of one play: `played` holds the emphasis, shape and walk
// step; `part` is "both", "press" or "release". Random numbers come from
// `random`, drawn in a fixed order (strike, then per layer tune and decay).
export function layersFor(recipe, played, part = 'both', random = Math.random) {
  const parts = [];
  if (part !== 'release') parts.push([recipe.layers, 0]);
  if (part !== 'press' && recipe.release?.length) parts.push([recipe.release, part === 'both' ? RELEASE_GAP : 0]);
  const walkFactor = recipe.walk?.length ? 2 ** (recipe.walk[played.step ?? 0] / 12) : 1;
  const varies = Boolean(recipe.vary);
  const strike = varies
    ? { pitch: nudge(recipe.vary.pitch, random), force: nudge(recipe.vary.level, random) }
    : { pitch: 1, force: 1 };
  const shaped = [];
  for (const [list, delay] of parts) {
    for (const layer of list) {
      if (!playsAt(layer, played.emphasis)) continue;
      const one = shapeLayer(layer, played.shape, strike, walkFactor, varies, random);
      one.offset += delay;
      shaped.push(one);
    }
  }
  return shaped;
}
