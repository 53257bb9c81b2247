// The main window's frame: appearance, the seam every page talks through,
// the hash router, the settings banner and the speech-model watcher. Outside
// the desktop application (no script bridge) it runs on a preview backend.

import { findBridge } from './bridge.js';
import { explain, rawText } from './explain.js';
import { plainDevice } from './controls.js';

const PAGES = ['home', 'dictionary', 'enhance', 'apps', 'settings', 'stats'];
const TITLES = {
  home: 'Home',
  dictionary: 'Dictionary',
  enhance: 'Enhance',
  apps: 'Apps',
  settings: 'Settings',
  stats: 'Stats',
};
const NAV_PARENT = { stats: 'home' };
const PROJECTION_ZOOM = 1.4;

const APPEARANCE_KEY = 'brn-appearance';
const PROJECTION_KEY = 'brn-projection';
const COMPACT_BELOW = 760;
const PAGE_FADE_MS = 160;
const RENDER_HINT = "This page didn't open. Click another page, then come back.";
const LOOK_EVERY_MS = 1000;
const LOOKS_BEFORE_GIVING_UP = 120;
const LOOK_AFTER_RETRY_MS = 500;
const MIB = 1048576;

const $ = (id) => document.getElementById(id);
const root = document.documentElement;
const bridge = findBridge();
const live = bridge !== null;

// ---------------------------------------------------------------- backends

function liveBackend(b) {
  return {
    invoke: (cmd, args = {}) => b.invoke(cmd, args),
    on(event, fn) {
      const subscribed = Promise.resolve(b.listen(event, (e) => fn(e?.payload)));
      return () => {
        subscribed.then((unlisten) => unlisten?.(), () => {});
      };
    },
  };
}

// The preview's stand-in for a settings file.
const SAMPLE_SETTINGS = {
  model: 'small',
  hotkey: 'f9',
  autotype: true,
  device: 'auto',
  language: 'en',
  vocabulary: ['GitHub', 'PyTorch', 'Wordwhirl'],
  replacements: { 'git hub': 'GitHub', 'py torch': 'PyTorch' },
  strip_fillers: true,
  filler_words: ['um', 'umm', 'uh', 'uhh', 'erm'],
  sound_cues: true,
  toggle_mode: false,
  history_max: 200,
  app_profiles: { 'code.exe': { autotype: true, enhance_mode: 'prompt' } },
  enhance_mode: 'off',
  hud: true,
  hud_idle_visible: true,
  hud_idle_hide_s: 8,
  onboarded: true,
  hold_keys: [],
};

const SAMPLE_ROWS = [
  {
    rawText: 'Move the design review to Thursday and send the notes to the team.',
    quote: '"Move the design review to Thursday and send the notes to the team."',
    meta: '10:42 AM  ·  13 words  ·  4.1s',
  },
  {
    rawText: 'Remind me to push the PyTorch fix before lunch.',
    quote: '"Remind me to push the PyTorch fix before lunch."',
    meta: '9:18 AM  ·  9 words  ·  2.7s',
  },
];

const ENHANCE_MODES = [
  { modeId: 'off', label: 'Off', blurb: 'Leave the words as dictated. Nothing is rewritten.' },
  { modeId: 'clean', label: 'Clean up', blurb: 'Light cleanup of punctuation, fillers, and false starts.' },
  { modeId: 'email', label: 'Email', blurb: 'Shape the dictation into a professional email body.' },
  { modeId: 'prompt', label: 'AI prompt', blurb: 'Turn the dictation into an instruction for a coding agent.' },
];

const SAMPLE_STATS = {
  words: 48210, wordsLabel: '48,210', dictations: 3120, dictationsLabel: '3,120',
  spokenLabel: '6h 41m', spokenNote: "12 didn't record speaking time.",
  savedLabel: '20h 5m', savedNote: 'Compared with typing the same words at 40 words a minute.',
  daysUsed: 96, currentStreak: 4, longestStreak: 17, streakLabel: '4 days', firstDay: 'Mar 3, 2026', imported: 12,
};

const EMPTY_STATS = {
  words: 0, wordsLabel: '0', dictations: 0, dictationsLabel: '0',
  spokenLabel: '0m', spokenNote: '',
  savedLabel: '0m', savedNote: 'Compared with typing the same words at 40 words a minute.',
  daysUsed: 0, currentStreak: 0, longestStreak: 0, streakLabel: '0 days', firstDay: '', imported: 0,
};

function previewBackend() {
  const subscribers = new Map();
  const params = new URLSearchParams(location.search);
  const stats = () => structuredClone(params.get('stats') === 'empty' ? EMPTY_STATS : SAMPLE_STATS);
  let settings = null;
  let query = '';

  const historyView = () => {
    const q = query.trim().toLowerCase();
    return {
      rows: SAMPLE_ROWS.filter((r) => r.rawText.toLowerCase().includes(q)).map((r) => ({ ...r })),
      wordsLine: '22 words dictated today',
      savedLine: '1m estimated typing time saved',
    };
  };
  const loadSettings = () => {
    settings ??= { theme: 'brindle', scheme: 'system', ...structuredClone(SAMPLE_SETTINGS) };
    return settings;
  };

  const answers = {
    config_get: () => ({ path: '(preview)', exists: true, config: structuredClone(loadSettings()) }),
    config_set: ({ patch } = {}) => {
      settings = { ...loadSettings(), ...structuredClone(patch ?? {}) };
      const result = structuredClone(settings);
      for (const fn of subscribers.get('config-changed') ?? []) fn(structuredClone(result));
      return result;
    },
    history_state: () => historyView(),
    history_set_query: ({ query: q } = {}) => {
      query = String(q ?? '');
      return historyView();
    },
    history_copy: () => null,
    history_paste_again: () => null,
    startup_folder_open: () => null,
    config_file_open: () => null,
    engine_status: () => ({ hasEngine: false, gpuCompiled: true }),
    enhance_modes_list: () => structuredClone(ENHANCE_MODES),
    apps_labels: () => ({ 'code.exe': 'VS Code', 'slack.exe': 'Slack', 'obsidian.exe': 'Obsidian' }),
    apps_foreground_exe: () => ({ exe: 'notepad.exe' }),
    settings_state_get: () => ({
      modelChoices: ['parakeet'], micName: 'Default input', hasEngine: false, configPath: '(preview)',
    }),
    stats_state: () => stats(),
    stats_import: () => ({ report: { files: 1, found: 12, imported: 0, duplicates: 12 }, view: stats() }),
  };

  return {
    invoke(cmd, args = {}) {
      const answer = Object.hasOwn(answers, cmd) ? answers[cmd] : null;
      if (!answer) return Promise.reject(new Error(`${cmd} is not available in the preview`));
      try {
        return Promise.resolve(answer(args));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    on(event, fn) {
      if (!subscribers.has(event)) subscribers.set(event, new Set());
      subscribers.get(event).add(fn);
      return () => subscribers.get(event).delete(fn);
    },
  };
}

const backend = live ? liveBackend(bridge) : previewBackend();

// ---------------------------------------------------------------- the seam

const seam = {
  config: {},
  defaults: {},
  captureArmed(armed) {
    if (!live) return Promise.resolve();
    return backend.invoke('hotkey_capture', { armed }).then(() => undefined, () => undefined);
  },
  set(patch) {
    return backend.invoke('config_set', { patch }).then(
      (config) => {
        seam.config = config;
        return config;
      },
      (e) => {
        throw rawText(e);
      },
    );
  },
  on: (event, fn) => backend.on(event, fn),
  invoke: (cmd, args) => backend.invoke(cmd, args),
  explain,
};

// ---------------------------------------------------------------- appearance

const prefersLight = matchMedia('(prefers-color-scheme: light)');
const prefersLessMotion = matchMedia('(prefers-reduced-motion: reduce)');

function radios(name) {
  return document.querySelectorAll(`#appearance-panel input[name="${name}"]`);
}

function applyAppearance(theme, scheme) {
  root.dataset.theme = theme === 'linear-precision' ? 'linear-precision' : 'brindle';
  root.dataset.scheme = scheme === 'light' || scheme === 'dark' ? scheme : prefersLight.matches ? 'light' : 'dark';
  for (const r of radios('theme')) r.checked = r.value === root.dataset.theme;
  const schemeChoice = scheme ? scheme : 'system';
  for (const r of radios('scheme')) r.checked = r.value === schemeChoice;
  try {
    localStorage.setItem(APPEARANCE_KEY, JSON.stringify([theme ?? null, scheme ?? null]));
  } catch {
    // Nothing is remembered without local storage.
  }
  if (live) {
    const style = getComputedStyle(root);
    backend
      .invoke('window_frame_set', {
        caption: style.getPropertyValue('--canvas').trim(),
        text: style.getPropertyValue('--text').trim(),
        dark: root.dataset.scheme === 'dark',
      })
      .catch(() => {});
  }
}

function applyRememberedAppearance() {
  let stored;
  try {
    stored = localStorage.getItem(APPEARANCE_KEY);
  } catch {
    stored = null;
  }
  if (stored === null) {
    applyAppearance(null, null);
    return;
  }
  let pair = null;
  try {
    pair = JSON.parse(stored);
  } catch {
    pair = null;
  }
  if (Array.isArray(pair)) applyAppearance(pair[0], pair[1]);
  else applyAppearance('brindle', 'system');
}

function fitNav() {
  const zoom = root.dataset.projection === 'on' ? PROJECTION_ZOOM : 1;
  root.dataset.nav = window.innerWidth / zoom < COMPACT_BELOW ? 'compact' : 'full';
}

function setProjection(on) {
  root.dataset.projection = on ? 'on' : 'off';
  $('projection').checked = Boolean(on);
  try {
    localStorage.setItem(PROJECTION_KEY, on ? 'on' : 'off');
  } catch {
    // Projection stays for this document only.
  }
  fitNav();
}

function rememberedProjection() {
  try {
    return localStorage.getItem(PROJECTION_KEY) === 'on';
  } catch {
    return false;
  }
}

function wireAppearanceControls() {
  const control = document.querySelector('.appearance');
  const button = $('appearance-btn');
  const panel = $('appearance-panel');
  const note = $('appearance-note');
  const isOpen = () => !panel.hidden;

  const open = () => {
    panel.hidden = false;
    button.setAttribute('aria-expanded', 'true');
    note.textContent = '';
    panel.querySelector('input:checked')?.focus();
  };
  const close = () => {
    panel.hidden = true;
    button.setAttribute('aria-expanded', 'false');
  };

  button.addEventListener('click', () => (isOpen() ? close() : open()));
  control.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && isOpen()) {
      close();
      button.focus();
    }
  });
  // A blur with no new focus target (a click on a radio's label) keeps it open.
  control.addEventListener('focusout', (event) => {
    if (isOpen() && event.relatedTarget && !control.contains(event.relatedTarget)) close();
  });
  document.addEventListener('pointerdown', (event) => {
    if (isOpen() && !control.contains(event.target)) close();
  });

  $('projection').addEventListener('change', (event) => {
    setProjection(event.target.checked);
    note.textContent = 'Saved on this computer';
  });

  for (const name of ['theme', 'scheme']) {
    for (const radio of radios(name)) {
      radio.addEventListener('change', () => {
        if (!radio.checked) return;
        const previous = [seam.config.theme, seam.config.scheme];
        const next = name === 'theme' ? [radio.value, previous[1]] : [previous[0], radio.value];
        applyAppearance(...next);
        seam.set({ [name]: radio.value }).then(
          () => {
            note.textContent = 'Saved';
          },
          (e) => {
            applyAppearance(...previous);
            note.textContent = explain(e);
          },
        );
      });
    }
  }

  prefersLight.addEventListener('change', () => applyAppearance(seam.config.theme, seam.config.scheme));
  window.addEventListener('resize', fitNav);
}

// ---------------------------------------------------------------- routing

let routeSeq = 0;
let pageCleanup = null;

function currentKey() {
  const key = location.hash.replace(/^#/, '');
  return PAGES.includes(key) ? key : 'home';
}

function markNavigation(key) {
  const row = NAV_PARENT[key] ?? key;
  for (const link of document.querySelectorAll('.nav a[data-page]')) {
    if (link.dataset.page === row) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }
}

function fallback(key, hint) {
  const title = document.createElement('h1');
  title.className = 'page-title';
  title.textContent = TITLES[key];
  const parts = [title];
  if (hint) {
    const line = document.createElement('p');
    line.className = 'hint';
    line.textContent = hint;
    parts.push(line);
  }
  return parts;
}

async function loadPage(key) {
  try {
    return await import(`./pages/${key}.js`);
  } catch {
    return null;
  }
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function route() {
  const key = currentKey();
  const seq = ++routeSeq;
  const host = $('page-host');
  markNavigation(key);
  document.title = `${TITLES[key]} - Wordwhirl`;
  const module = await loadPage(key);
  if (seq !== routeSeq) return;
  host.classList.add('leaving');
  if (!prefersLessMotion.matches) await pause(PAGE_FADE_MS);
  if (seq !== routeSeq) return;
  if (pageCleanup) {
    const cleanup = pageCleanup;
    pageCleanup = null;
    try {
      cleanup();
    } catch {
      // A page's cleanup failure must not keep the next page from opening.
    }
  }
  host.replaceChildren();
  $('page').scrollTop = 0;
  if (module && typeof module.render === 'function') {
    try {
      const cleanup = module.render(host, seam);
      pageCleanup = typeof cleanup === 'function' ? cleanup : null;
    } catch (e) {
      console.error('[wordwhirl] page', key, e);
      host.replaceChildren(...fallback(key, RENDER_HINT));
    }
  } else {
    host.replaceChildren(...fallback(key));
  }
  host.classList.remove('leaving');
}

// ---------------------------------------------------------------- speech-model watcher

// The device sentence as a fragment after the pill's phase word.
function pillDevice(s) {
  return plainDevice(s.device, s.gpuCompiled).replace(/^R/, 'r').replace(/\.$/, '');
}

function watchEngineLoad(pill) {
  let tries = 0;
  let shown = false;

  const begin = (detail) => pill.start('Speech model', detail, retry);

  function look() {
    backend.invoke('engine_status', {}).then(
      (s) => {
        if (s?.error) {
          if (!shown) begin('warming up');
          shown = true;
          pill.fail(s.error);
          return;
        }
        if (s?.hasEngine) {
          if (shown) pill.succeed(s.device ? pillDevice(s) : 'ready');
          return;
        }
        if (!shown) {
          shown = true;
          begin('warming up');
        }
        if (Array.isArray(s?.download)) {
          const [got, total] = s.download;
          tries = 0;
          pill.update({
            detail: `downloading, ${Math.round(got / MIB)} of ${Math.round(total / MIB)} MB`,
            progress: got / Math.max(total, 1),
          });
        } else {
          pill.update({ detail: 'warming up', progress: null });
        }
        tries += 1;
        if (tries < LOOKS_BEFORE_GIVING_UP) setTimeout(look, LOOK_EVERY_MS);
        else pill.fail('still not ready after two minutes');
      },
      () => {},
    );
  }

  function retry() {
    tries = 0;
    shown = true;
    begin('trying again');
    const next = () => setTimeout(look, LOOK_AFTER_RETRY_MS);
    backend.invoke('engine_retry', {}).then(next, next);
  }

  look();
}

// Pins the pill for a picture of the preview: ?activity=running|download|...
function previewActivity(pill, activity) {
  const label = 'Speech model';
  switch (activity) {
    case 'running':
      pill.start(label, 'warming up');
      break;
    case 'download':
      pill.start(label, 'warming up');
      pill.update({ detail: 'downloading, 212 of 463 MB', progress: 0.46 });
      break;
    case 'success':
      pill.start(label, 'warming up');
      pill.succeed(pillDevice({ device: 'Vulkan0', gpuCompiled: true }));
      break;
    case 'failed':
      pill.start(label, 'warming up');
      pill.fail('it could not start; see Settings, Speech model');
      break;
    case 'retry':
      pill.start(label, 'warming up', () => {});
      pill.fail('could not reach the model download (are you offline?)');
      break;
    default:
      pill.start(label, 'warming up');
  }
}

async function startActivity() {
  const activity = new URLSearchParams(location.search).get('activity');
  if (!live && activity === null) return;
  let pill;
  try {
    ({ liveActivity: pill } = await import('./polish.js'));
  } catch (e) {
    console.warn('[wordwhirl] the activity pill did not load; the speech model status is not shown', e);
    return;
  }
  if (live) watchEngineLoad(pill);
  else previewActivity(pill, activity);
}

// ---------------------------------------------------------------- start

function startModule(file, entry, ...args) {
  import(file).then(
    (m) => m[entry]?.(...args),
    (e) => console.warn(`[wordwhirl] ${file} did not load`, e),
  );
}

function showBanner(text) {
  const banner = $('banner');
  banner.textContent = text;
  banner.hidden = false;
}

async function boot() {
  if (!live) {
    $('status').dataset.state = 'preview';
    $('status-label').textContent = 'Preview';
  }
  try {
    const answer = await backend.invoke('config_get', {});
    seam.config = answer.config;
    seam.defaults = answer.defaults ?? {};
    applyAppearance(seam.config.theme, seam.config.scheme);
  } catch (e) {
    $('status').dataset.state = 'error';
    showBanner(
      `Wordwhirl couldn't read its settings file (${rawText(e)}). Fix the file or move it somewhere else, ` +
        'then reopen Wordwhirl. Nothing was changed.',
    );
  }
  seam.on('config-changed', (config) => {
    seam.config = config;
    applyAppearance(config?.theme, config?.scheme);
  });
  window.addEventListener('hashchange', route);
  route();
  startModule('./onboarding.js', 'maybeOnboard', seam, live);
  if (seam.config.onboarded === true) startModule('./update.js', 'offerUpdateOnLaunch', seam, live);
  startActivity();
}

$('skip').addEventListener('click', (event) => {
  event.preventDefault();
  $('page').focus();
});
applyRememberedAppearance();
wireAppearanceControls();
setProjection(rememberedProjection());
boot();
