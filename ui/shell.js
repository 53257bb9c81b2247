// The main window's frame: the seam every page talks through, the page table
// with the navigation drawn from it, the hash router, the settings banner and
// the speech-model watcher. Outside the desktop application (no script
// bridge) it runs on the preview backend. The appearance controls of the
// header live in appearance.js; the page contract is written in pages/dom.js.

import { findBridge } from './bridge.js';
import { explain, rawText } from './explain.js';
import { plainDevice } from './controls.js';
import { applyAppearance, startAppearance } from './appearance.js';
import { previewBackend } from './preview.js';

// The pages in route order. A page with a `parent` has no navigation row of
// its own: its parent's row lights for it. `icon` is the inside of a 16 x 16
// drawing in the current text colour.
const PAGES = [
  {
    key: 'home',
    title: 'Home',
    icon: '<rect x="2.5" y="2.5" width="11" height="11" rx="3" fill="none" stroke="currentColor" stroke-width="1.4"/>'
      + '<circle cx="8" cy="8" r="1.8" fill="currentColor"/>',
  },
  {
    key: 'dictionary',
    title: 'Dictionary',
    icon: '<path d="M3 4.5 H13 M3 8 H13 M3 11.5 H9" fill="none" stroke="currentColor" stroke-width="1.4" '
      + 'stroke-linecap="round"/>',
  },
  {
    key: 'enhance',
    title: 'Enhance',
    icon: '<rect x="4" y="4" width="8" height="8" rx="1" transform="rotate(45 8 8)" fill="none" stroke="currentColor" '
      + 'stroke-width="1.4"/>',
  },
  {
    key: 'apps',
    title: 'Apps',
    icon: '<g fill="none" stroke="currentColor" stroke-width="1.3"><rect x="2.5" y="2.5" width="4.5" height="4.5" rx="1.2"/>'
      + '<rect x="9" y="2.5" width="4.5" height="4.5" rx="1.2"/><rect x="2.5" y="9" width="4.5" height="4.5" rx="1.2"/>'
      + '<rect x="9" y="9" width="4.5" height="4.5" rx="1.2"/></g>',
  },
  {
    key: 'settings',
    title: 'Settings',
    icon: '<circle cx="8" cy="8" r="5.5" fill="none" stroke="currentColor" stroke-width="1.4"/>'
      + '<circle cx="8" cy="8" r="1.8" fill="currentColor"/>',
  },
  { key: 'stats', title: 'Stats', parent: 'home' },
];
const pageOf = (key) => PAGES.find((p) => p.key === key);

const PAGE_FADE_MS = 160;
const RENDER_HINT = "This page didn't open. Click another page, then come back.";
const LOOK_EVERY_MS = 1000;
const LOOKS_BEFORE_GIVING_UP = 120;
const LOOK_AFTER_RETRY_MS = 500;
const MIB = 1048576;
const SVG = 'http://www.w3.org/2000/svg';

const $ = (id) => document.getElementById(id);
const prefersLessMotion = matchMedia('(prefers-reduced-motion: reduce)');
const bridge = findBridge();
const live = bridge !== null;

// ---------------------------------------------------------------- backend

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

// ---------------------------------------------------------------- navigation

function navigationLink(page) {
  const link = document.createElement('a');
  link.href = `#${page.key}`;
  link.dataset.page = page.key;
  link.title = page.title;
  const icon = document.createElementNS(SVG, 'svg');
  icon.setAttribute('viewBox', '0 0 16 16');
  icon.setAttribute('aria-hidden', 'true');
  icon.innerHTML = page.icon;
  const label = document.createElement('span');
  label.className = 'nav-label';
  label.textContent = page.title;
  link.append(icon, label);
  return link;
}

function drawNavigation() {
  document.querySelector('nav.nav').replaceChildren(...PAGES.filter((p) => !p.parent).map(navigationLink));
}

// ---------------------------------------------------------------- routing

let routeSeq = 0;
let pageCleanup = null;

function currentKey() {
  const key = location.hash.replace(/^#/, '');
  return pageOf(key) ? key : 'home';
}

function markNavigation(key) {
  const row = pageOf(key).parent ?? key;
  for (const link of document.querySelectorAll('.nav a[data-page]')) {
    if (link.dataset.page === row) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }
}

function fallback(key, hint) {
  const title = document.createElement('h1');
  title.className = 'page-title';
  title.textContent = pageOf(key).title;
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
  document.title = `${pageOf(key).title} - Wordwhirl`;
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
drawNavigation();
startAppearance(seam, live ? (frame) => backend.invoke('window_frame_set', frame).catch(() => {}) : null);
boot();
