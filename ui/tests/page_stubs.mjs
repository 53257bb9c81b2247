// Stand-ins the Settings, update and onboarding tests put in place of real
// modules, and what they read off the dialogs.
import { moduleJs } from './sound_helpers.mjs';
import { openAt, until } from './page_helpers.mjs';

// The window-sounds layer as a recorder: every setSound with the type of
// the event being dispatched when it came (null outside any event).
const SOUND_RECORDER = `window.__sound = { calls: [], enabled: false };
export const SEVERITY = Object.freeze({ ready: 1, success: 2, warning: 3, attention: 4, error: 5 });
export const OUTCOME_GAP_MS = 1000;
export const cue = () => false;
export const prime = () => {};
export const setSound = (on) => {
  window.__sound.calls.push([on, window.event ? window.event.type : null]);
  window.__sound.enabled = Boolean(on);
};
export const soundEnabled = () => window.__sound.enabled;
export const onSoundChange = () => () => {};
`;

export const soundCalls = (page) => page.evaluate(() => window.__sound.calls);

// Routes for a page under test: the sound recorder, and no activity pill, so
// that the shell's own model watcher stays off and every engine_status call
// is the one the test looks at.
export async function quietShell(page) {
  await page.route(/\/sound\.js$/, (route) => route.fulfill(moduleJs(SOUND_RECORDER)));
  await page.route(/\/polish\.js$/, (route) => route.fulfill({ status: 404, body: 'not here' }));
}

// The open dialog as the user meets it, or null when none is open.
export function dialogState(page) {
  return page.evaluate(() => {
    const overlay = document.querySelector('.onb-overlay');
    const inert = [...document.body.children].filter((c) => c.inert).map((c) => c.className || c.tagName.toLowerCase());
    if (!overlay) return { open: false, inert, focus: document.activeElement?.id || document.activeElement?.tagName };
    const dialog = overlay.querySelector('[role="dialog"]');
    const title = document.getElementById(dialog.getAttribute('aria-labelledby'));
    return {
      open: true,
      overlays: document.querySelectorAll('.onb-overlay').length,
      title: title?.textContent ?? null,
      modal: dialog.getAttribute('aria-modal'),
      lines: [...dialog.querySelectorAll('p')].map((p) => p.textContent),
      buttons: [...dialog.querySelectorAll('button')].map((b) => (b.disabled ? `(${b.textContent})` : b.textContent)),
      focus: document.activeElement === document.body ? 'body'
        : document.activeElement.textContent || document.activeElement.getAttribute('aria-label')
          || document.activeElement.value,
      inert,
    };
  });
}

// ---------------------------------------------------------------- updates

export const STILL = 'Wordwhirl 0.3.1 is still installed.';
export const NOTES = 'Faster start.\nFixes the bar on a second monitor.';
export const found = (notes = NOTES) => ({ current: '0.3.1', available: { version: '0.4.0', notes } });
export const EMPTY_HISTORY = { result: { rows: [], wordsLine: '', savedLine: '' } };
export const overlayOpen = () => Boolean(document.querySelector('.onb-overlay'));
const homeDrawn = () => Boolean(document.querySelector('#page-host .home'));

// Keeps in page.fetched the paths of the modules the page has fetched.
export const watchModules = (page) => {
  page.fetched = new Set();
  page.on('response', (r) => page.fetched.add(new URL(r.url()).pathname));
};

// Resolves once the shell has fetched `file` (which takes real time while a
// paused clock stands still) and run what it calls in it.
export async function moduleRan(page, file) {
  for (let i = 0; !page.fetched.has(`/${file}`); i += 1) {
    if (i === 400) throw new Error(`the shell never loaded ${file}`);
    await new Promise((r) => setTimeout(r, 25));
  }
  await page.evaluate(async (f) => { await import(`./${f}`); }, file);
  await page.evaluate(() => true);
}

// The launch offer is set up once the shell has run the update module.
export const offerScheduled = (page) => moduleRan(page, 'update.js');

// The shell on Home on a paused clock, the update module watched.
export function openHome(suite, answers = {}, options = {}) {
  return openAt(suite, '#home', { history_state: EMPTY_HISTORY, ...answers },
    { clock: true, ready: homeDrawn, prepare: watchModules, ...options });
}

// The prompt as the launch check opens it for `view`.
export async function openPrompt(suite, view = found(), answers = {}, options = {}) {
  const page = await openHome(suite, { update_check: { result: view }, ...answers }, options);
  await offerScheduled(page);
  await page.clock.runFor(4000);
  await until(page, overlayOpen);
  return page;
}
