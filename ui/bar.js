// The heads-up bar page: paints the phase the native side sends (bar-phase)
// and the microphone level (bar-level). It invokes nothing but config_get.

import { findBridge } from './bridge.js';

const PHASES = ['idle', 'recording', 'transcribing', 'done', 'error'];
const DEFAULT_TEXT = {
  idle: '',
  recording: 'Listening',
  transcribing: 'Cleaning that up...',
  done: 'Done',
  error: "Didn't catch that. Try again",
};
const WEIGHTS = [0.45, 0.7, 0.92, 1.0, 0.8, 0.62, 0.88, 0.5];
const SMOOTH_KEEP = 0.55;
const SMOOTH_NEW = 0.45;
const IDLE_SIZE = 36;
const PILL_MIN_WIDTH = 88;
const PILL_MAX_WIDTH = 280;
const WAVE_WIDTH = 61;
const LABEL_CAP = 200;
const LABEL_SLOT_EXTRA = 8;
const SIDES_AND_MARK = 44; // two 14 px paddings and the 16 px mark
const BAR_REST = 3;
const BAR_TRAVEL = 16;

// Preview outside the application: the cycle and its synthetic levels.
const PREVIEW_STEPS = [
  ['idle', '', 1400],
  ['recording', 'Listening', 2600],
  ['transcribing', 'Cleaning that up...', 1400],
  ['done', 'Pasted 12 words', 2200],
  ['error', 'Something went wrong', 1800],
];
const PREVIEW_LEVEL_EVERY_MS = 90;
const PREVIEW_LEVEL_LOW = 0.35;
const PREVIEW_LEVEL_HIGH = 0.85;

const root = document.documentElement;
const pill = document.getElementById('bar-pill');
const label = document.getElementById('bar-label');
const slot = pill.querySelector('.bar-label-slot');
const bars = [...pill.querySelectorAll('.bar-bar')];
const prefersLight = matchMedia('(prefers-color-scheme: light)');

let shown = WEIGHTS.map(() => 0);
let settings = null;

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

function amplitude(value) {
  const n = Number(value);
  return Number.isNaN(n) ? 0 : clamp(n, 0, 1);
}

function applySettings(config) {
  settings = config ?? {};
  root.dataset.theme = settings.theme === 'linear-precision' ? 'linear-precision' : 'brindle';
  const scheme = settings.scheme;
  root.dataset.scheme = scheme === 'light' || scheme === 'dark' ? scheme : prefersLight.matches ? 'light' : 'dark';
}

function syncPillWidth(phase) {
  if (phase === 'idle') {
    slot.style.width = '0px';
    pill.style.width = `${IDLE_SIZE}px`;
    return;
  }
  const measure = Math.min(label.scrollWidth, LABEL_CAP);
  slot.style.width = `${measure + LABEL_SLOT_EXTRA}px`;
  const wave = phase === 'recording' ? WAVE_WIDTH : 0;
  const width = clamp(SIDES_AND_MARK + wave + measure + LABEL_SLOT_EXTRA, PILL_MIN_WIDTH, PILL_MAX_WIDTH);
  pill.style.width = `${width}px`;
}

function setPhase(phase, text) {
  if (!PHASES.includes(phase)) return;
  pill.dataset.phase = phase;
  label.textContent = typeof text === 'string' && text !== '' ? text : DEFAULT_TEXT[phase];
  syncPillWidth(phase);
}

function setLevels(levels) {
  bars.forEach((bar, i) => {
    bar.style.height = `${Math.max(BAR_REST, BAR_REST + amplitude(levels[i]) * BAR_TRAVEL)}px`;
  });
}

function applyLevel(level) {
  const v = amplitude(level);
  shown = shown.map((s, i) => s * SMOOTH_KEEP + v * WEIGHTS[i] * SMOOTH_NEW);
  setLevels(shown);
}

function startLevelDriver() {
  const timer = setInterval(() => {
    applyLevel(PREVIEW_LEVEL_LOW + Math.random() * (PREVIEW_LEVEL_HIGH - PREVIEW_LEVEL_LOW));
  }, PREVIEW_LEVEL_EVERY_MS);
  return () => {
    clearInterval(timer);
    setLevels(WEIGHTS.map(() => 0));
  };
}

function runPreview(params) {
  const phase = params.get('phase');
  if (phase !== null) {
    setPhase(phase, params.get('text'));
    if (phase === 'recording') startLevelDriver();
    return;
  }
  let step = 0;
  let stopDriver = null;
  const next = () => {
    const [p, text, ms] = PREVIEW_STEPS[step];
    stopDriver?.();
    stopDriver = null;
    setPhase(p, text);
    if (p === 'recording') stopDriver = startLevelDriver();
    step = (step + 1) % PREVIEW_STEPS.length;
    setTimeout(next, ms);
  };
  next();
}

function connect(bridge) {
  bridge.invoke('config_get', {}).then((answer) => applySettings(answer?.config), () => {});
  bridge.listen('config-changed', (e) => applySettings(e?.payload));
  bridge.listen('bar-phase', (e) => {
    const payload = e?.payload ?? {};
    setPhase(payload.phase, payload.text);
  });
  bridge.listen('bar-level', (e) => applyLevel((e?.payload ?? {}).level));
}

const params = new URLSearchParams(location.search);
root.dataset.theme = params.get('theme') ?? 'brindle';
root.dataset.scheme = params.get('scheme') ?? 'dark';
prefersLight.addEventListener('change', () => {
  if (settings !== null) applySettings(settings);
});
setPhase('idle', '');

const bridge = findBridge();
if (bridge) connect(bridge);
else runPreview(params);
