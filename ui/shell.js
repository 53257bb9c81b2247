// The main window's frame: the seam every page talks through, the page table
// with the navigation drawn from it, the hash router, the settings banner and
// the speech model's state in the header and on the activity pill. Outside
// the desktop application (no script bridge) it runs on the preview backend.
// The appearance controls of the header live in appearance.js; the page
// contract is written in pages/dom.js.

import { findBridge } from './bridge.js';
import { explain, rawText } from './explain.js';
import { plainDevice } from './controls.js';
import { applyAppearance, startAppearance } from './appearance.js';
import { engineWatch, wholeMiB } from './engine_watch.js';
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
  engine: engineWatch((cmd, args) => backend.invoke(cmd, args)),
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

// ---------------------------------------------------------------- the speech model

// A sentence as a fragment after the pill's phase word: its first sentence,
// a leading capital made small (not in a name such as F9) and the final
// full stop dropped, so the pill reads "Failed, couldn't download ...".
function fragment(sentence) {
  const text = String(sentence);
  const first = text.includes('. ') ? text.slice(0, text.indexOf('. ') + 1) : text;
  return first.replace(/^[A-Z](?![A-Z0-9])/, (c) => c.toLowerCase()).replace(/\.$/, '');
}

// The device sentence as a fragment: "running on your graphics card"; a
// second sentence stays.
function pillDevice(s) {
  return plainDevice(s.device, s.gpuCompiled).replace(/^R/, 'r').replace(/\.$/, '');
}

// The pill follows the model on every page: it appears while the model
// loads, fails with Retry, and succeeds once it runs after it was shown. A
// model that is ready at the first look shows no pill.
function showOnPill(pill, engine) {
  const label = 'Speech model';
  const retry = () => engine.retry();
  const failWith = (detail) => {
    if (pill.phase !== 'running') pill.start(label, 'warming up', retry);
    pill.fail(detail);
  };
  return (view) => {
    switch (view.state) {
      case 'ready':
        if (pill.phase === 'running' || pill.phase === 'failed') pill.succeed(pillDevice(view.status));
        break;
      case 'failed':
        failWith(fragment(view.message));
        break;
      case 'stalled':
        failWith('still not ready after two minutes');
        break;
      case 'retrying':
        pill.start(label, 'trying again', retry);
        break;
      default:
        if (pill.phase !== 'running') pill.start(label, 'warming up', retry);
        pill.update(view.state === 'downloading'
          ? {
            detail: `downloading, ${wholeMiB(view.received)} of ${wholeMiB(view.total)} MB`,
            progress: view.received / Math.max(view.total, 1),
          }
          : { detail: 'warming up', progress: null });
    }
  };
}

const HEADER = {
  ready: ['Local', null],
  loading: ['Getting ready', 'busy'],
  retrying: ['Getting ready', 'busy'],
  downloading: ['Downloading', 'busy'],
  failed: ['Not ready', 'error'],
  stalled: ['Not ready', 'error'],
};

let settingsUnreadable = false;

// The header says whether speech works here; an unreadable settings file
// keeps the error dot whatever the model does.
function showInHeader(view) {
  const [label, state] = HEADER[view.state];
  $('status-label').textContent = label;
  const shown = settingsUnreadable ? 'error' : state;
  if (shown) $('status').dataset.state = shown;
  else delete $('status').dataset.state;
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
    console.warn('[wordwhirl] the activity pill did not load; the speech model is shown on Home only', e);
    return;
  }
  if (live) seam.engine.subscribe(showOnPill(pill, seam.engine));
  else previewActivity(pill, activity);
}

// What a settings change means for the model: a new `device` or `model`
// reloads it, so the looks begin again.
const modelChoice = (config) => JSON.stringify([config?.device, config?.model]);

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
    settingsUnreadable = true;
    $('status').dataset.state = 'error';
    showBanner(
      `Wordwhirl couldn't read its settings file (${rawText(e)}). Fix the file or move it somewhere else, ` +
        'then reopen Wordwhirl. Nothing was changed.',
    );
  }
  let choice = modelChoice(seam.config);
  seam.on('config-changed', (config) => {
    seam.config = config;
    applyAppearance(config?.theme, config?.scheme);
    if (modelChoice(config) === choice) return;
    choice = modelChoice(config);
    seam.engine.restart();
  });
  window.addEventListener('hashchange', route);
  route();
  startModule('./onboarding.js', 'maybeOnboard', seam, live);
  if (seam.config.onboarded === true) startModule('./update.js', 'offerUpdateOnLaunch', seam, live);
  if (live) seam.engine.subscribe(showInHeader);
  startActivity();
  seam.engine.restart();
}

$('skip').addEventListener('click', (event) => {
  event.preventDefault();
  $('page').focus();
});
drawNavigation();
startAppearance(seam, live ? (frame) => backend.invoke('window_frame_set', frame).catch(() => {}) : null);
boot();
