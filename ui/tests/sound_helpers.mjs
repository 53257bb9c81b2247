// Shared fixtures of the window-sounds tests: test pages served beside the
// real ones, stand-ins for the audio context (one that renders offline, one
// that records every call), a seeded Math.random, and the measurements the
// rendered tests make (K-weighted loudness, spectral peak).
import { openPage } from './harness.mjs';
import { until } from './page_helpers.mjs';

// Opens `${origin}/${name}` whose body is `html`: a page of the test's own,
// served beside the embedded ones so its relative imports reach them.
// `inits` are init scripts run first: [function, argument] or [source text].
export async function openTestPage(suite, html, { name = 'sound-test.html', inits = [], prepare, ...options } = {}) {
  return openPage(suite.browser, `${suite.origin}/${name}`, {
    ...options,
    prepare: async (page) => {
      for (const [fn, arg] of inits) await page.addInitScript(typeof fn === 'string' ? { content: fn } : fn, arg);
      await page.route(new RegExp(`/${name.replace('.', '\\.')}$`), (route) =>
        route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: html }));
      await prepare?.(page);
    },
  });
}

// One page for a run of cases: opened on the first `fresh()`, reloaded on
// every later one (far cheaper than a new browser context); resolves once
// `ready` holds in the page. Reloads keep the routes, the init scripts and
// the page's clock, which runs on from where it stood.
export function reusedPage(open, ready) {
  let page = null;
  return {
    async fresh() {
      if (page) await page.reload();
      else page = await open();
      await until(page, ready);
      return page;
    },
    close: () => page?.close(),
  };
}

export const moduleJs = (body) => ({ status: 200, contentType: 'text/javascript; charset=utf-8', body });

// Math.random from a fixed seed, so every render of a cue repeats.
export function seededRandom(seed = 7) {
  let s = seed >>> 0;
  const next = () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let m = Math.imul(s ^ (s >>> 15), s | 1);
    m = (m + Math.imul(m ^ (m >>> 7), m | 61)) ^ m;
    return ((m ^ (m >>> 14)) >>> 0) / 4294967296;
  };
  Math.random = next;
  window.__reseed = (n) => { s = n >>> 0; };
  // Every draw the same: no strike variation, the noise read from its middle.
  window.__fixRandom = (v) => { Math.random = () => v; };
}

// The render stand-in: under the name AudioContext an offline context of
// 2 channels at 48 kHz and 4 s that says it runs. The test renders it.
export function renderingAudio() {
  class RenderContext extends OfflineAudioContext {
    constructor() {
      super(2, 4 * 48000, 48000);
      window.__render = this;
    }

    get state() { return 'running'; }

    resume() { return Promise.resolve(); }
  }
  window.AudioContext = RenderContext;
}

// The recording stand-in: an AudioContext whose nodes and parameters record
// every call in window.__audio. Its clock is the page's clock; `state` starts
// as window.__audioState ("running" when unset), and resume() settles as
// window.__resume says ("resolve", "reject", "throw" or "never").
export function recordingAudio() {
  const audio = { contexts: [], nodes: [], resumes: 0, resumedIn: [] };
  window.__audio = audio;
  let ids = 0;

  class Param {
    constructor(value) { this.current = value; this.calls = []; }

    get value() { return this.current; }

    set value(v) { this.current = v; this.calls.push(['value', v]); }

    setValueAtTime(v, t) { this.current = v; this.calls.push(['setValueAtTime', v, t]); return this; }

    linearRampToValueAtTime(v, t) { this.calls.push(['linearRampToValueAtTime', v, t]); return this; }

    exponentialRampToValueAtTime(v, t) { this.calls.push(['exponentialRampToValueAtTime', v, t]); return this; }

    setTargetAtTime(v, t, c) { this.calls.push(['setTargetAtTime', v, t, c]); return this; }

    cancelScheduledValues(t) { this.calls.push(['cancelScheduledValues', t]); return this; }
  }

  class Node {
    constructor(ctx, kind, params = {}) {
      this.id = (ids += 1);
      this.kind = kind;
      this.context = ctx;
      this.outputs = [];
      this.disconnected = false;
      this.calls = [];
      for (const [name, value] of Object.entries(params)) this[name] = new Param(value);
      audio.nodes.push(this);
    }

    connect(target) { this.outputs.push(target); return target; }

    disconnect() { this.disconnected = true; }

    start(...args) { this.calls.push(['start', ...args]); }

    stop(...args) { this.calls.push(['stop', ...args]); }
  }

  class Buffer {
    constructor(channels, length, sampleRate) {
      this.numberOfChannels = channels;
      this.length = length;
      this.sampleRate = sampleRate;
      this.duration = length / sampleRate;
      this.data = Array.from({ length: channels }, () => new Float32Array(length));
    }

    getChannelData(i) { return this.data[i]; }
  }

  class RecordingContext {
    constructor() {
      this.sampleRate = 48000;
      this.state = window.__audioState ?? 'running';
      this.destination = new Node(this, 'destination');
      audio.contexts.push(this);
    }

    get currentTime() { return performance.now() / 1000; }

    resume() {
      audio.resumes += 1;
      // The event being handled when the resume was asked for, if any.
      audio.resumedIn.push(window.event?.type ?? null);
      const how = window.__resume ?? 'resolve';
      if (how === 'throw') throw new Error('resume refused at once');
      if (how === 'reject') return Promise.reject(new Error('not allowed'));
      if (how === 'never') return new Promise(() => {});
      this.state = 'running';
      return Promise.resolve();
    }

    createGain() { return new Node(this, 'gain', { gain: 1 }); }

    createOscillator() { return new Node(this, 'oscillator', { frequency: 440, detune: 0 }); }

    createBufferSource() { return new Node(this, 'buffersource', { playbackRate: 1 }); }

    createBiquadFilter() { return new Node(this, 'biquad', { frequency: 350, Q: 1, gain: 0 }); }

    createWaveShaper() { return new Node(this, 'waveshaper'); }

    createConvolver() { return new Node(this, 'convolver'); }

    createBuffer(channels, length, sampleRate) { return new Buffer(channels, length, sampleRate); }
  }
  window.AudioContext = RecordingContext;

  // The plays so far, in order: each play's master gain (its parameter
  // calls, its room send) and its layers as they were scheduled.
  const inputsOf = (node) => audio.nodes.filter((n) => n.outputs.includes(node));
  const find = (calls, name) => calls.find((c) => c[0] === name);
  function layerOf(gain) {
    const [source] = inputsOf(gain);
    const filter = source.kind === 'biquad' ? source : null;
    const start = filter ? inputsOf(filter)[0] : source;
    const frequency = (filter ?? source).frequency.calls;
    const env = gain.gain.calls;
    const [, , t0] = find(env, 'setValueAtTime');
    const [, peak, top] = find(env, 'linearRampToValueAtTime');
    const [, , , constant] = find(env, 'setTargetAtTime');
    const glide = find(frequency, 'exponentialRampToValueAtTime');
    const layer = {
      kind: filter ? 'noise' : 'tone',
      waveform: filter ? undefined : source.type,
      filterType: filter?.type,
      q: filter ? find(filter.Q.calls, 'setValueAtTime')?.[1] : undefined,
      frequency: find(frequency, 'setValueAtTime')[1],
      glideTo: glide?.[1],
      glideTime: glide ? glide[2] - t0 : undefined,
      start: t0,
      attack: top - t0,
      peak,
      decay: constant * 3 * Math.LN10,
      started: start.calls.find((c) => c[0] === 'start').slice(1),
      stop: start.calls.find((c) => c[0] === 'stop')[1],
      loop: filter ? start.loop : undefined,
      nodes: [gain, source, ...(filter ? [start] : [])],
    };
    return layer;
  }
  window.__plays = () => {
    const output = audio.nodes.find((n) => n.kind === 'gain' && n.gain.calls.some((c) => c[0] === 'value' && c[1] === 5.8));
    if (!output) return [];
    return audio.nodes.filter((n) => n.kind === 'gain' && n.outputs.includes(output)).map((master) => {
      const send = master.outputs.find((o) => o !== output);
      const layers = inputsOf(master).filter((n) => n !== send).map(layerOf);
      const nodes = [master, send, ...layers.flatMap((l) => l.nodes)];
      for (const l of layers) delete l.nodes;
      return { gain: master.gain.calls, send: send.gain.current, layers, disconnected: nodes.every((n) => n.disconnected) };
    });
  };
  // The nodes outside the output stage (which lives with its context) that
  // are still connected.
  window.__loose = () => {
    const stage = new Set();
    const output = audio.nodes.find((n) => n.kind === 'gain' && n.gain.calls.some((c) => c[0] === 'value' && c[1] === 5.8));
    for (let n = output; n && n.kind !== 'destination'; [n] = n.outputs) stage.add(n);
    for (const convolver of audio.nodes.filter((n) => n.kind === 'convolver')) {
      stage.add(convolver);
      for (const n of inputsOf(convolver)) stage.add(n);
    }
    return audio.nodes.filter((n) => n.kind !== 'destination' && !stage.has(n) && !n.disconnected).length;
  };
}

// ---------------------------------------------------------------- measurements

// Float32Array samples travel from the page as base64 of their bytes.
export function decodeSamples(base64) {
  const bytes = Buffer.from(base64, 'base64');
  return new Float32Array(bytes.buffer, bytes.byteOffset, bytes.byteLength / 4);
}

// In the page: the rendered channels of an AudioBuffer as base64 strings.
export function encodeInPage() {
  window.__encode = (buffer) => Array.from({ length: buffer.numberOfChannels }, (_, c) => {
    const bytes = new Uint8Array(buffer.getChannelData(c).buffer);
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return btoa(text);
  });
}

// Loudness (LUFS) of the loudest 100 ms of a 48 kHz render, in steps of
// 10 ms, after the K-weighting of ITU-R BS.1770 (the head's high shelf, then
// the revised low-frequency B-curve high-pass). Self-contained, so pages can
// run it too.
export function loudestLoudness(channels) {
  const SHELF = [[1.53512485958697, -2.69169618940638, 1.19839281085285], [1, -1.69065929318241, 0.73248077421585]];
  const RLB = [[1, -2, 1], [1, -1.99004745483398, 0.99007225036621]];
  const biquad = (x, [b0, b1, b2], [, a1, a2]) => {
    const y = new Float64Array(x.length);
    let x1 = 0; let x2 = 0; let y1 = 0; let y2 = 0;
    for (let i = 0; i < x.length; i += 1) {
      const v = b0 * x[i] + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
      x2 = x1; x1 = x[i]; y2 = y1; y1 = v;
      y[i] = v;
    }
    return y;
  };
  const weighted = channels.map((x) => biquad(biquad(x, ...SHELF), ...RLB));
  const power = new Float64Array(weighted[0].length + 1);
  for (let i = 0; i < weighted[0].length; i += 1) {
    let p = 0;
    for (const w of weighted) p += w[i] * w[i];
    power[i + 1] = power[i] + p;
  }
  const span = 4800;
  const hop = 480;
  let best = 0;
  for (let i = 0; i + span < power.length; i += hop) best = Math.max(best, (power[i + span] - power[i]) / span);
  return -0.691 + 10 * Math.log10(best);
}

// The frequency of the strongest spectral peak of `x` (an FFT of the next
// power of two, refined between bins). No window: the cues die away within
// the frame, so they window themselves.
export function strongestFrequency(x, sampleRate) {
  let n = 1;
  while (n < x.length) n *= 2;
  const re = new Float64Array(n);
  const im = new Float64Array(n);
  re.set(x);
  for (let i = 1, j = 0; i < n; i += 1) {
    let bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      [re[i], re[j]] = [re[j], re[i]];
      [im[i], im[j]] = [im[j], im[i]];
    }
  }
  for (let size = 2; size <= n; size *= 2) {
    const step = (-2 * Math.PI) / size;
    for (let start = 0; start < n; start += size) {
      for (let k = 0; k < size / 2; k += 1) {
        const wr = Math.cos(step * k);
        const wi = Math.sin(step * k);
        const a = start + k;
        const b = a + size / 2;
        const tr = re[b] * wr - im[b] * wi;
        const ti = re[b] * wi + im[b] * wr;
        re[b] = re[a] - tr; im[b] = im[a] - ti;
        re[a] += tr; im[a] += ti;
      }
    }
  }
  let peak = 1;
  const mag = (k) => Math.hypot(re[k], im[k]);
  for (let k = 2; k < n / 2; k += 1) if (mag(k) > mag(peak)) peak = k;
  const [l, c, r] = [mag(peak - 1), mag(peak), mag(peak + 1)];
  const shift = (0.5 * (l - r)) / (l - 2 * c + r);
  return ((peak + shift) * sampleRate) / n;
}

export const dbfs = (amplitude) => 20 * Math.log10(amplitude);
