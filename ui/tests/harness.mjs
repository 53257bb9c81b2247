// Shared set-up of the browser tests: the embedded-asset server, Debian's
// Chromium through playwright-core, and a stand-in script bridge that records
// every invoke and lets a test emit events.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const UI_ROOT = process.env.WORDWHIRL_UI_ROOT ?? join(here, '..');
// CTest sets these; by hand they default to the build folder "build".
export const SHOTS = process.env.WORDWHIRL_UI_SHOTS ?? join(here, '..', '..', 'build', 'ui', 'screenshots');
const SERVER = process.env.WORDWHIRL_UI_SERVER ?? join(here, '..', '..', 'build', 'ui', 'wordwhirl_ui_test_server');
const CHROMIUM = '/usr/bin/chromium';

// Starts the asset server; resolves to { origin, stop }.
export async function startServer() {
  if (!existsSync(SERVER)) throw new Error(`the asset server ${SERVER} is missing; build wordwhirl_ui_test_server`);
  const child = spawn(SERVER, [], { stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const origin = await new Promise((resolve, reject) => {
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`the asset server ended early (${code})`)));
    lines.once('line', (line) => {
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+)\//.exec(line);
      if (m) resolve(m[1]);
      else reject(new Error(`unexpected first line from the asset server: ${line}`));
    });
  });
  child.removeAllListeners('exit');
  process.once('exit', () => child.kill());
  return { origin, stop: () => child.kill() };
}

// Launches Chromium (playwright gives it a fresh, temporary profile); fails
// when it is not installed. Every page gets a context of its own, so clocks,
// storage and media settings never leak from one test into the next.
export async function startBrowser() {
  if (!existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing; install Debian's chromium package`);
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  return {
    browser,
    stop: () => browser.close(),
  };
}

// One server and one browser for a whole test file.
export async function startSuite() {
  const server = await startServer();
  let browser;
  try {
    browser = await startBrowser();
  } catch (e) {
    server.stop();
    throw e;
  }
  return {
    origin: server.origin,
    browser: browser.browser,
    async stop() {
      await browser.stop();
      server.stop();
    },
  };
}

// Installed before the page's own scripts: a frozen bridge under the name the
// pages look for. `answers` maps a command to {result}, {error} (rejects with
// that value as it is), {errorMessage} (rejects with an Error of that message),
// {pending: true} (never settles), {held: true} (settles when the test calls
// settle(), below) or a list of those (taken one per call, the last one
// repeating); a command without an answer rejects with
// "no answer for <command>".
function standInBridge(answers) {
  const calls = [];
  const listeners = new Map();
  const held = [];
  const queues = new Map(Object.entries(answers));
  const take = (cmd) => {
    const planned = queues.get(cmd);
    if (!Array.isArray(planned)) return planned;
    return planned.length > 1 ? planned.shift() : planned[0];
  };
  const answer = (cmd, planned) => {
    if (planned === undefined) return Promise.reject(`no answer for ${cmd}`);
    if ('error' in planned) return Promise.reject(planned.error);
    if ('errorMessage' in planned) return Promise.reject(new Error(planned.errorMessage));
    if (planned.pending) return new Promise(() => {});
    if (planned.held) return new Promise((resolve) => held.push({ cmd, resolve }));
    return Promise.resolve(JSON.parse(JSON.stringify(planned.result)));
  };
  const bridge = Object.freeze({
    invoke(cmd, args) {
      calls.push({ cmd, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) });
      return answer(cmd, take(cmd));
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return Promise.resolve(() => listeners.get(event).delete(handler));
    },
  });
  Object.defineProperty(window, '__WORDWHIRL__', { value: bridge });
  window.__bridgeTest = {
    calls,
    answer(cmd, planned) { queues.set(cmd, planned); },
    emit(event, payload) {
      for (const handler of [...(listeners.get(event) ?? [])]) handler({ event, payload });
    },
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    // Settles the oldest held call of `cmd` as `planned` says; false when none waits.
    settle(cmd, planned) {
      const index = held.findIndex((h) => h.cmd === cmd);
      if (index < 0) return false;
      const [call] = held.splice(index, 1);
      call.resolve(answer(cmd, planned));
      return true;
    },
  };
}

// A new page, with the stand-in bridge when `answers` is given (preview mode
// without). Console lines are kept in page.consoleLines.
// `prepare(page)` runs before the page loads (routes, storage).
export async function openPage(browser, url, { answers, colorScheme = 'dark', reducedMotion = 'no-preference',
  clock = false, viewport = { width: 900, height: 620 }, prepare } = {}) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  page.on('close', () => context.close().catch(() => {}));
  page.consoleLines = [];
  page.on('console', (m) => page.consoleLines.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => page.consoleLines.push(`pageerror: ${e.message}`));
  await page.emulateMedia({ colorScheme, reducedMotion });
  if (clock) {
    // Time stands still: it moves only when a test runs the clock forward.
    await page.clock.install({ time: new Date('2026-12-16T10:00:00Z') });
    await page.clock.pauseAt(new Date('2026-12-16T10:00:01Z'));
  }
  if (answers) await page.addInitScript(standInBridge, answers);
  if (prepare) await prepare(page);
  await page.goto(url);
  return page;
}

export const calls = (page, cmd) =>
  page.evaluate((c) => window.__bridgeTest.calls.filter((x) => !c || x.cmd === c), cmd);

// Settles the oldest held call of `cmd` (see standInBridge); fails when none waits.
export async function settle(page, cmd, planned) {
  const settled = await page.evaluate(([c, p]) => window.__bridgeTest.settle(c, p), [cmd, planned]);
  if (!settled) throw new Error(`no held call of ${cmd} waits`);
}

export const emit = (page, event, payload) =>
  page.evaluate(([e, p]) => window.__bridgeTest.emit(e, p), [event, payload]);

// Resolves after two animation frames: style and layout changes are painted.
export const frames = (page) =>
  page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

export async function screenshot(page, name) {
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: join(SHOTS, `${name}.png`) });
}

// The settings a healthy native side answers with (the word fixes as the
// pairs it sends them as).
export const DEFAULTS = {
  model: 'small', hotkey: 'f9', autotype: true, device: 'auto', compute_type: 'float16', language: 'en',
  samplerate: 16000, vocabulary: ['GitHub', 'PyTorch'], replacements: [['git hub', 'GitHub'], ['py torch', 'PyTorch']],
  strip_fillers: true, filler_words: ['um', 'umm', 'uh', 'uhh', 'erm'], sound_cues: true, toggle_mode: false,
  history_max: 200, app_profiles: {}, enhance_mode: 'off', enhance_endpoint: '', enhance_model: '', hud: true,
  hud_idle_visible: true, hud_idle_hide_s: 8, theme: 'brindle', scheme: 'dark', onboarded: false, hold_keys: [],
};

export function configAnswer(overrides = {}) {
  return { result: { path: '/home/u/config.json', exists: true, config: { ...DEFAULTS, ...overrides }, defaults: DEFAULTS } };
}
