// Stand-in modules for what the shell loads but does not own: the page
// modules, the activity pill, the onboarding and the launch update offer.
// Each records what the shell asked of it in window.__stubs.
import { openPage, configAnswer } from './harness.mjs';

const record = `window.__stubs ??= { pages: [], pill: [], onboard: [], update: [] };`;

// How each stub page behaves: 'render' renders and returns a cleanup,
// 'throws' throws from render, 'cleanup-throws' returns a cleanup that
// throws, 'no-render' exports no render, 'missing' is not served at all.
export const PAGE_KINDS = {
  home: 'render', dictionary: 'cleanup-throws', enhance: 'render', apps: 'no-render', settings: 'throws', stats: 'render',
};

function pageModule(id, kind) {
  if (kind === 'no-render') return `${record}\nexport const title = '${id}';\n`;
  const cleanup = kind === 'cleanup-throws'
    ? `() => { window.__stubs.pages.push('${id}:cleanup'); throw new Error('cleanup of ${id} broke'); }`
    : `() => window.__stubs.pages.push('${id}:cleanup')`;
  const body = kind === 'throws'
    ? `host.textContent = 'half drawn'; throw new Error('render of ${id} broke');`
    : `host.textContent = '${id} page body'; return ${cleanup};`;
  return `${record}
export function render(host, seam) {
  window.__seam = seam;
  window.__stubs.pages.push('${id}:render');
  ${body}
}
`;
}

const PILL = `${record}
window.__stubs.pillLoaded = true;
export const liveActivity = {
  phase: null,
  start(label, detail, retry) {
    window.__stubs.pill.push(['start', label, detail, typeof retry === 'function']);
    window.__stubs.retry = retry;
    this.phase = 'running';
  },
  update(patch) { window.__stubs.pill.push(['update', patch]); },
  succeed(detail) { window.__stubs.pill.push(['succeed', detail]); this.phase = 'success'; },
  fail(detail) { window.__stubs.pill.push(['fail', detail]); this.phase = 'failed'; },
  dismiss() { window.__stubs.pill.push(['dismiss']); this.phase = null; },
};
`;

const ONBOARDING = `${record}
export function maybeOnboard(seam, live) { window.__stubs.onboard.push({ live, onboarded: seam.config.onboarded }); }
`;

const UPDATE = `${record}
export function offerUpdateOnLaunch(seam, live) { window.__stubs.update.push({ live }); }
`;

// The answers of a live shell whose settings load and whose model is ready;
// `overrides` replace single answers.
export const live = (overrides = {}) => ({
  config_get: configAnswer({ onboarded: true }),
  engine_status: { result: { hasEngine: true, device: 'Vulkan0', gpuCompiled: true } },
  window_frame_set: { result: null },
  ...overrides,
});

export async function installStubs(page, kinds = PAGE_KINDS) {
  const js = (body) => ({ status: 200, contentType: 'text/javascript; charset=utf-8', body });
  await page.route(/\/pages\/[a-z]+\.js$/, (route) => {
    const id = /\/pages\/([a-z]+)\.js$/.exec(route.request().url())[1];
    const kind = kinds[id] ?? 'missing';
    if (kind === 'missing') return route.fulfill({ status: 404, body: 'not found' });
    return route.fulfill(js(pageModule(id, kind)));
  });
  await page.route(/\/polish\.js$/, (route) => route.fulfill(js(PILL)));
  await page.route(/\/onboarding\.js$/, (route) => route.fulfill(js(ONBOARDING)));
  await page.route(/\/update\.js$/, (route) => route.fulfill(js(UPDATE)));
}

// The shell with stand-in modules; resolves once its first page rendered.
export async function openShell(suite, { hash = '', query = '', kinds, prepare, waitFor = 'render', ...options } = {}) {
  const page = await openPage(suite.browser, `${suite.origin}/shell.html${query}${hash}`, {
    ...options,
    prepare: async (p) => {
      await installStubs(p, kinds);
      await prepare?.(p);
    },
  });
  if (waitFor === 'render' && !options.clock) await settled(page);
  return page;
}

// Resolves when the shell has no route in flight: the host is not fading.
export async function settled(page) {
  await page.waitForFunction(() => {
    const host = document.getElementById('page-host');
    return host.childNodes.length > 0 && !host.classList.contains('leaving');
  });
}

// The same on a paused clock. A route's fade timer exists only once its page
// module has loaded, which takes real time, so the clock is run forward in
// steps until the shell has settled rather than once by a fixed amount.
export async function settledOnClock(page) {
  for (let step = 0; step < 100; step += 1) {
    await page.clock.runFor(200);
    const done = await page.evaluate(() => {
      const host = document.getElementById('page-host');
      return host.childNodes.length > 0 && !host.classList.contains('leaving');
    });
    if (done) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error('the shell did not settle: its page never rendered');
}

export const stubs = (page) => page.evaluate(() => window.__stubs ?? { pages: [], pill: [], onboard: [], update: [] });

// Changes the address and returns once the shell's route request has loaded
// its page module (so a paused clock can then be run past the fade).
export function goTo(page, hash) {
  return page.evaluate(async (h) => {
    const changed = new Promise((r) => window.addEventListener('hashchange', r, { once: true }));
    location.hash = h;
    await changed;
    await import(`./pages/${h.slice(1)}.js`).catch(() => {});
  }, hash);
}
