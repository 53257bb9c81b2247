// The main window's shell: routing, the seam, the plain error sentences, the
// settings banner, the preview backend, and the speech model on the pill and
// in the header.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, calls, configAnswer, emit, screenshot, DEFAULTS } from './harness.mjs';
import { openShell, settledOnClock, stubs, goTo, live } from './shell_stubs.mjs';
import { until } from './page_helpers.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.stop(); });

function shown(page) {
  return page.evaluate(() => ({
    host: document.getElementById('page-host').textContent,
    title: document.title,
    lit: [...document.querySelectorAll('.nav a[aria-current="page"]')].map((a) => a.dataset.page),
    hash: location.hash,
    fallback: document.querySelector('#page-host .page-title')?.textContent ?? null,
    hint: document.querySelector('#page-host .hint')?.textContent ?? null,
  }));
}

describe('routing', () => {
  const ROUTES = [
    { hash: '', host: 'home page body', title: 'Home - Wordwhirl', lit: ['home'] },
    { hash: '#nope', host: 'home page body', title: 'Home - Wordwhirl', lit: ['home'] },
    { hash: '#Home', host: 'home page body', title: 'Home - Wordwhirl', lit: ['home'] },
    { hash: '#stats', host: 'stats page body', title: 'Stats - Wordwhirl', lit: ['home'] },
    { hash: '#enhance', host: 'enhance page body', title: 'Enhance - Wordwhirl', lit: ['enhance'] },
    { hash: '#apps', fallback: 'Apps', hint: null, title: 'Apps - Wordwhirl', lit: ['apps'] },
    { hash: '#settings', fallback: 'Settings', hint: "This page didn't open. Click another page, then come back.",
      title: 'Settings - Wordwhirl', lit: ['settings'] },
  ];

  test('each address shows its page, lights its row and names it in the title', async () => {
    for (const r of ROUTES) {
      const page = await openShell(suite, { answers: live(), hash: r.hash, reducedMotion: 'reduce' });
      const s = await shown(page);
      assert.equal(s.title, r.title, r.hash);
      assert.deepEqual(s.lit, r.lit, r.hash);
      assert.equal(s.hash, r.hash, `${r.hash}: the address is left as it was`);
      if (r.host) assert.equal(s.host, r.host, r.hash);
      else assert.deepEqual([s.fallback, s.hint], [r.fallback, r.hint], r.hash);
      await page.close();
    }
  });

  test('a render that throws shows the hint and logs the page', async () => {
    const page = await openShell(suite, { answers: live(), hash: '#settings', reducedMotion: 'reduce' });
    assert.ok(page.consoleLines.some((l) => l.startsWith('error: [wordwhirl] page settings')), page.consoleLines.join('\n'));
    assert.equal(await page.locator('#page-host').textContent(), "SettingsThis page didn't open. Click another page, then come back.");
    await page.close();
  });

  test('the navigation has the five rows in order; Stats has none', async () => {
    const page = await openShell(suite, { answers: live(), reducedMotion: 'reduce' });
    const rows = await page.$$eval('nav.nav a', (as) => as.map((a) => [a.getAttribute('href'), a.dataset.page, a.title,
      a.querySelector('.nav-label').textContent, Boolean(a.querySelector('svg'))]));
    assert.deepEqual(rows, [
      ['#home', 'home', 'Home', 'Home', true], ['#dictionary', 'dictionary', 'Dictionary', 'Dictionary', true],
      ['#enhance', 'enhance', 'Enhance', 'Enhance', true], ['#apps', 'apps', 'Apps', 'Apps', true],
      ['#settings', 'settings', 'Settings', 'Settings', true]]);
    assert.equal(await page.getAttribute('nav.nav', 'aria-label'), 'Wordwhirl');
    await page.close();
  });

  test('three quick changes render only the last page, after one cleanup', async () => {
    const page = await openShell(suite, { answers: live(), clock: true });
    await settledOnClock(page);
    await page.evaluate(() => { window.__stubs.pages.length = 0; });
    for (const hash of ['#enhance', '#stats', '#dictionary']) {
      await goTo(page, hash);
      await page.clock.runFor(40);
    }
    await settledOnClock(page);
    assert.deepEqual((await stubs(page)).pages, ['home:cleanup', 'dictionary:render']);
    assert.equal((await shown(page)).host, 'dictionary page body');
    await page.close();
  });

  test('a cleanup that throws does not keep the next page out', async () => {
    const page = await openShell(suite, { answers: live(), hash: '#dictionary', reducedMotion: 'reduce' });
    await page.evaluate(() => { location.hash = '#enhance'; });
    await page.waitForFunction(() => document.getElementById('page-host').textContent === 'enhance page body');
    assert.deepEqual((await stubs(page)).pages, ['dictionary:render', 'dictionary:cleanup', 'enhance:render']);
    await page.close();
  });

  const FADES = [
    { motion: 'no-preference', renderedAt: [false, false, true] },
    { motion: 'reduce', renderedAt: [true, true, true] },
  ];
  test('the page fades for 160 ms unless reduced motion is asked for', async () => {
    for (const f of FADES) {
      const page = await openShell(suite, { answers: live(), clock: true, reducedMotion: f.motion });
      await settledOnClock(page);
      await goTo(page, '#enhance');
      const seen = [];
      for (const step of [0, 150, 20]) {
        await page.clock.runFor(step);
        seen.push((await shown(page)).host === 'enhance page body');
      }
      assert.deepEqual(seen, f.renderedAt, f.motion);
      await page.close();
    }
  });

  test('the skip link moves the focus to the page and keeps the page', async () => {
    const page = await openShell(suite, { answers: live(), hash: '#enhance', reducedMotion: 'reduce' });
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'skip');
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'page');
    assert.equal((await shown(page)).hash, '#enhance');
    await page.close();
  });
});

describe('seam', () => {
  const seamCall = (page, fn, arg) => page.evaluate(([f, a]) => {
    const seam = window.__seam;
    const run = new Function('seam', 'arg', `return (${f})(seam, arg);`);
    return Promise.resolve(run(seam, a)).then((value) => ({ value }), (error) => ({ error }));
  }, [fn.toString(), arg]);

  test('set saves one patch and keeps the answer as config', async () => {
    const saved = { ...configAnswer().result.config, hotkey: 'f8' };
    const page = await openShell(suite, { answers: live({ config_set: { result: saved } }), reducedMotion: 'reduce' });
    const out = await seamCall(page, (seam) => seam.set({ hotkey: 'f8' }).then((c) => [c.hotkey, seam.config.hotkey]));
    assert.deepEqual(out, { value: ['f8', 'f8'] });
    assert.deepEqual(await calls(page, 'config_set'), [{ cmd: 'config_set', args: { patch: { hotkey: 'f8' } } }]);
    await page.close();
  });

  const FAILURES = [
    { answer: { error: "unknown setting 'colour'" }, text: "unknown setting 'colour'" },
    { answer: { errorMessage: 'could not save /c.json: disk full' }, text: 'could not save /c.json: disk full' },
    { answer: { errorMessage: '' }, text: 'Error' },
    { answer: { error: { code: 5 } }, text: '[object Object]' },
  ];
  test('a failed set rejects with one text and leaves config alone', async () => {
    for (const f of FAILURES) {
      const page = await openShell(suite, { answers: live({ config_set: f.answer }), reducedMotion: 'reduce' });
      const out = await seamCall(page, (seam) => seam.set({ theme: 'brindle' }).catch((e) => [e, seam.config.hotkey]));
      assert.deepEqual(out, { value: [f.text, 'f9'] }, JSON.stringify(f.answer));
      await page.close();
    }
  });

  test('on hands over the payload alone and its unsubscribe stops it', async () => {
    const page = await openShell(suite, { answers: live(), reducedMotion: 'reduce' });
    const got = await page.evaluate(async () => {
      const seen = [];
      const off = window.__seam.on('history-changed', (p) => seen.push(p));
      await new Promise((r) => setTimeout(r, 0));
      window.__bridgeTest.emit('history-changed', { rows: [] });
      off();
      await new Promise((r) => setTimeout(r, 0));
      window.__bridgeTest.emit('history-changed', { rows: [1] });
      return seen;
    });
    assert.deepEqual(got, [{ rows: [] }]);
    await page.close();
  });

  test('captureArmed invokes hotkey_capture and always resolves', async () => {
    const page = await openShell(suite, {
      answers: live({ hotkey_capture: [{ result: null }, { error: 'hotkey F9 is in use by another app (busy)' }] }),
      reducedMotion: 'reduce',
    });
    const out = await seamCall(page, (seam) =>
      Promise.all([seam.captureArmed(true), seam.captureArmed(false)]).then(() => 'both resolved'));
    assert.deepEqual(out, { value: 'both resolved' });
    assert.deepEqual((await calls(page, 'hotkey_capture')).map((c) => c.args), [{ armed: true }, { armed: false }]);
    await page.close();
  });

  test('config-changed replaces config; boot fills config and defaults', async () => {
    const page = await openShell(suite, { answers: live(), reducedMotion: 'reduce' });
    const before = await page.evaluate(() => [window.__seam.config.hotkey, window.__seam.defaults.hotkey]);
    assert.deepEqual(before, ['f9', 'f9']);
    await page.evaluate(() => window.__bridgeTest.emit('config-changed', { hotkey: 'f2', theme: 'brindle' }));
    assert.deepEqual(await page.evaluate(() => window.__seam.config), { hotkey: 'f2', theme: 'brindle' });
    await page.close();
  });
});

describe('explain', () => {
  const IN_USE = "F13 can't be used here, another app is using it. Pick another key.";
  const RULES = [
    ['gpu_name is not available in the preview', "The preview can't do this. It works in the installed app."],
    ['could not save /home/u/config.json: Permission denied (os error 13)',
      "Couldn't save. Wordwhirl can't write to its settings file. Close it if it is open in another app, then try again."],
    ['could not read /home/u/config.json: No such device',
      "Couldn't save. The settings file has a mistake in it. Open it from Settings, Advanced, fix it, then try again."],
    ['/home/u/config.json is not valid JSON: expected value at line 3 column 1',
      "Couldn't save. The settings file has a mistake in it. Open it from Settings, Advanced, fix it, then try again."],
    ['/home/u/config.json is not a JSON object',
      "Couldn't save. The settings file has a mistake in it. Open it from Settings, Advanced, fix it, then try again."],
    ['hotkey must be one of F1 to F24, not enter', "That key can't be used here. Pick one of the F keys, F1 to F24."],
    ['hotkey f13 is in use by another app (BadAccess)', IN_USE],
    ['hotkey F13 is in use by another app (BadAccess)', IN_USE],
    ['hotkey f1 3 is in use by another app', "That didn't work. Try again. If it keeps failing, close and reopen Wordwhirl."],
    ["'hotkey' must be the same type as its default (\"f9\")", "Couldn't save that. Close and reopen Wordwhirl, then try again."],
    ["unknown setting 'colour'", "Couldn't save that. Close and reopen Wordwhirl, then try again."],
    ["'theme' must be one of brindle, linear-precision", "Couldn't save that. Close and reopen Wordwhirl, then try again."],
    ['could not open shell:startup: not found', "Couldn't open that. Check it still exists, then try again."],
    ['copy failed: the clipboard is owned by another window',
      "Couldn't use the clipboard. Another app may be holding it; try again."],
    ['Could Not Save x', "That didn't work. Try again. If it keeps failing, close and reopen Wordwhirl."],
    ['  could not save x', "That didn't work. Try again. If it keeps failing, close and reopen Wordwhirl."],
    ['', "That didn't work. Try again. If it keeps failing, close and reopen Wordwhirl."],
  ];

  test('each raw text gets the sentence of the first rule that matches', async () => {
    const page = await openShell(suite, { answers: live(), reducedMotion: 'reduce' });
    const got = await page.evaluate((texts) => texts.map((t) => window.__seam.explain(t)), RULES.map((r) => r[0]));
    got.forEach((sentence, i) => assert.equal(sentence, RULES[i][1], RULES[i][0]));
    await page.close();
  });

  test('errors that are no text are explained from their message or text form, and logged raw', async () => {
    const page = await openShell(suite, { answers: live(), reducedMotion: 'reduce' });
    const got = await page.evaluate(() => [
      window.__seam.explain(new Error('copy failed: busy')),
      window.__seam.explain(Object.assign(new Error(''), { toString: () => 'could not open x' })),
      window.__seam.explain({ message: 'hotkey f7 is in use by another app (x)' }),
    ]);
    assert.deepEqual(got, ["Couldn't use the clipboard. Another app may be holding it; try again.",
      "Couldn't open that. Check it still exists, then try again.",
      "F7 can't be used here, another app is using it. Pick another key."]);
    assert.ok(page.consoleLines.includes('warning: [wordwhirl] copy failed: busy'), page.consoleLines.join('\n'));
    await page.close();
  });
});

describe('boot', () => {
  const STATUS = [
    { name: 'healthy', answers: live(), state: null, label: 'Local', dot: '--accent-fill' },
    { name: 'settings unreadable', answers: live({ config_get: { error: 'could not read /c.json: denied' } }),
      state: 'error', label: 'Local', dot: '--error' },
    { name: 'preview', answers: undefined, state: 'preview', label: 'Preview', dot: '--idle' },
  ];
  test('the header status shows where the window stands', async () => {
    for (const s of STATUS) {
      const page = await openShell(suite, { answers: s.answers, reducedMotion: 'reduce' });
      const got = await page.evaluate(() => {
        const dot = getComputedStyle(document.querySelector('#status .status-dot')).backgroundColor;
        const probe = (name) => {
          const el = document.createElement('span');
          el.style.color = `var(${name})`;
          document.body.append(el);
          const c = getComputedStyle(el).color;
          el.remove();
          return c;
        };
        return {
          state: document.getElementById('status').getAttribute('data-state'),
          label: document.getElementById('status-label').textContent,
          dot,
          tokens: Object.fromEntries(['--accent-fill', '--error', '--idle'].map((n) => [n, probe(n)])),
        };
      });
      assert.deepEqual([got.state, got.label], [s.state, s.label], s.name);
      assert.equal(got.dot, got.tokens[s.dot], s.name);
      await page.close();
    }
  });

  test('an unreadable settings file shows the banner and the error dot', async () => {
    const raw = '/home/u/config.json is not valid JSON: trailing comma at line 4 column 1';
    const page = await openShell(suite, { answers: live({ config_get: { error: raw } }), reducedMotion: 'reduce' });
    const state = await page.evaluate(() => ({
      banner: document.getElementById('banner').textContent,
      hidden: document.getElementById('banner').hidden,
      state: document.getElementById('status').dataset.state,
      label: document.getElementById('status-label').textContent,
      config: window.__seam.config,
      defaults: window.__seam.defaults,
    }));
    assert.deepEqual(state, {
      banner: `Wordwhirl couldn't read its settings file (${raw}). Fix the file or move it somewhere else, then reopen Wordwhirl. Nothing was changed.`,
      hidden: false, state: 'error', label: 'Local', config: {}, defaults: {},
    });
    assert.deepEqual((await calls(page, 'config_set')), []);
    await screenshot(page, 'shell-banner-dark');
    await page.close();
  });

  test('a healthy start shows the Local status and no banner', async () => {
    const page = await openShell(suite, { answers: live(), reducedMotion: 'reduce' });
    const state = await page.evaluate(() => [document.getElementById('banner').hidden,
      document.getElementById('status').hasAttribute('data-state'), document.getElementById('status-label').textContent]);
    assert.deepEqual(state, [true, false, 'Local']);
    await page.close();
  });

  const STARTS = [
    { onboarded: false, onboard: [{ live: true, onboarded: false }], update: [] },
    { onboarded: true, onboard: [{ live: true, onboarded: true }], update: [{ live: true }] },
  ];
  test('onboarding always gets its chance; the update offer only once onboarded', async () => {
    for (const s of STARTS) {
      const page = await openShell(suite, { answers: live({ config_get: configAnswer({ onboarded: s.onboarded }) }),
        reducedMotion: 'reduce' });
      await page.waitForFunction(() => window.__stubs?.onboard.length > 0);
      const got = await stubs(page);
      assert.deepEqual([got.onboard, got.update], [s.onboard, s.update], JSON.stringify(s));
      await page.close();
    }
  });
});

describe('preview', () => {
  const previewCall = (page, cmd, args) => page.evaluate(([c, a]) =>
    window.__seam.invoke(c, a).then((value) => ({ value }), (e) => ({ error: e.message ?? e })), [cmd, args]);

  test('without the bridge the header says Preview and fixed answers come back', async () => {
    const page = await openShell(suite, { reducedMotion: 'reduce' });
    assert.equal(await page.textContent('#status-label'), 'Preview');
    assert.equal(await page.getAttribute('#status', 'data-state'), 'preview');
    const config = await previewCall(page, 'config_get', {});
    assert.equal(config.value.path, '(preview)');
    assert.equal(config.value.exists, true);
    assert.equal(config.value.config.scheme, 'system');
    assert.equal('defaults' in config.value, false);
    const CASES = [
      ['engine_status', {}, { value: { hasEngine: false, gpuCompiled: true } }],
      ['apps_foreground_exe', {}, { value: { exe: 'notepad.exe' } }],
      ['history_copy', { text: 'x' }, { value: null }],
      ['config_file_open', {}, { value: null }],
      ['gpu_name', {}, { error: 'gpu_name is not available in the preview' }],
      ['update_check', {}, { error: 'update_check is not available in the preview' }],
      ['hotkey_capture', { armed: true }, { error: 'hotkey_capture is not available in the preview' }],
    ];
    for (const [cmd, args, expected] of CASES) assert.deepEqual(await previewCall(page, cmd, args), expected, cmd);
    const modes = await previewCall(page, 'enhance_modes_list', {});
    assert.deepEqual(modes.value.map((m) => m.modeId), ['off', 'clean', 'email', 'prompt']);
    const labels = await previewCall(page, 'apps_labels', {});
    assert.deepEqual(labels.value, { 'code.exe': 'VS Code', 'slack.exe': 'Slack', 'obsidian.exe': 'Obsidian' });
    await page.close();
  });

  test('the preview history filters by the remembered query', async () => {
    const page = await openShell(suite, { reducedMotion: 'reduce' });
    const count = async (cmd, args) => (await previewCall(page, cmd, args)).value.rows.length;
    assert.equal(await count('history_state', {}), 2);
    assert.equal(await count('history_set_query', { query: '  PYTORCH ' }), 1);
    assert.equal(await count('history_state', {}), 1);
    assert.equal(await count('history_set_query', { query: 'nothing like it' }), 0);
    assert.equal(await count('history_set_query', { query: '' }), 2);
    await page.close();
  });

  test('preview settings: set lays the patch over and tells subscribers', async () => {
    const page = await openShell(suite, { reducedMotion: 'reduce' });
    const got = await page.evaluate(async () => {
      const heard = [];
      window.__seam.on('config-changed', (c) => heard.push(c.theme));
      const saved = await window.__seam.set({ theme: 'linear-precision' });
      const again = await window.__seam.invoke('config_get', {});
      return [saved.theme, heard, again.config.theme, document.documentElement.dataset.theme];
    });
    assert.deepEqual(got, ['linear-precision', ['linear-precision'], 'linear-precision', 'linear-precision']);
    await page.close();
  });

  test('stats=empty gives the first-run stats view', async () => {
    const full = await openShell(suite, { reducedMotion: 'reduce' });
    const empty = await openShell(suite, { reducedMotion: 'reduce', query: '?stats=empty' });
    const a = (await previewCall(full, 'stats_state', {})).value;
    const b = (await previewCall(empty, 'stats_state', {})).value;
    assert.ok(a.words > 0 && a.dictations > 0);
    assert.equal(b.words, 0);
    assert.equal(b.dictations, 0);
    assert.deepEqual(Object.keys(a).sort(), Object.keys(b).sort());
    const imported = (await previewCall(empty, 'stats_import', {})).value;
    assert.deepEqual(Object.keys(imported.report).sort(), ['duplicates', 'files', 'found', 'imported']);
    assert.equal(imported.view.words, 0);
    await full.close();
    await empty.close();
  });

  test('the preview runs no onboarding, no update offer and no watcher', async () => {
    const page = await openShell(suite, { reducedMotion: 'reduce' });
    await page.waitForFunction(() => window.__stubs?.onboard.length > 0);
    const got = await stubs(page);
    assert.deepEqual(got.onboard, [{ live: false, onboarded: true }]);
    assert.deepEqual(got.update, [{ live: false }]);
    assert.deepEqual(got.pill, []);
    await page.close();
  });

  const ACTIVITIES = [
    ['running', [['start', 'Speech model', 'warming up', false]]],
    ['download', [['start', 'Speech model', 'warming up', false],
      ['update', { detail: 'downloading, 212 of 463 MB', progress: 0.46 }]]],
    ['success', [['start', 'Speech model', 'warming up', false], ['succeed', 'running on your graphics card']]],
    ['failed', [['start', 'Speech model', 'warming up', false], ['fail', 'it could not start; see Settings, Speech model']]],
    ['retry', [['start', 'Speech model', 'warming up', true],
      ['fail', 'could not reach the model download (are you offline?)']]],
    ['anything', [['start', 'Speech model', 'warming up', false]]],
  ];
  test('?activity pins the pill for a picture', async () => {
    for (const [activity, expected] of ACTIVITIES) {
      const page = await openShell(suite, { reducedMotion: 'reduce', query: `?activity=${activity}` });
      await page.waitForFunction(() => window.__stubs?.pill.length > 0);
      await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
      assert.deepEqual((await stubs(page)).pill, expected, activity);
      await page.close();
    }
  });
});

describe('speech-model watcher', () => {
  const pill = async (page) => (await stubs(page)).pill;
  const MB = 1048576;

  async function watch(statuses, extra = {}) {
    const page = await openShell(suite, { answers: live({ engine_status: statuses, ...extra }), clock: true });
    // The first look runs at start; the pill hears it once its module has
    // loaded, which takes real time. The clock counts from there.
    await until(page, () => window.__bridgeTest.calls.some((c) => c.cmd === 'engine_status')
      && window.__stubs?.pillLoaded === true);
    await page.evaluate(() => new Promise((r) => { r(); }));
    return page;
  }

  test('a model ready at the first look shows no pill', async () => {
    const page = await watch({ result: { hasEngine: true, device: 'CPU', gpuCompiled: true } });
    await page.clock.runFor(5000);
    assert.deepEqual(await pill(page), []);
    assert.equal((await calls(page, 'engine_status')).length, 1);
    await page.close();
  });

  test('an error at the first look shows the pill failed, with Retry', async () => {
    const error = 'The speech model is missing. Press Retry in the Wordwhirl window to download it.';
    const page = await watch([{ result: { hasEngine: false, error, gpuCompiled: true } },
      { result: { hasEngine: false, gpuCompiled: true } },
      { result: { hasEngine: true, device: 'CPU (gpu unavailable)', gpuCompiled: true } }],
    { engine_retry: { result: null } });
    assert.deepEqual(await pill(page), [['start', 'Speech model', 'warming up', true],
      ['fail', 'the speech model is missing']]);
    await page.clock.runFor(5000);
    assert.equal((await calls(page, 'engine_status')).length, 1, 'no look after a failure');

    await page.evaluate(() => window.__stubs.retry());
    await page.clock.runFor(499);
    assert.equal((await calls(page, 'engine_status')).length, 1, 'the next look waits 500 ms after engine_retry');
    await page.clock.runFor(1);
    await page.clock.runFor(1000);
    assert.deepEqual((await calls(page, 'engine_retry')).length, 1);
    assert.deepEqual((await pill(page)).slice(2), [
      ['start', 'Speech model', 'trying again', true],
      ['update', { detail: 'warming up', progress: null }],
      ['succeed', "running on your processor, because your graphics card didn't start"],
    ]);
    await page.close();
  });

  test('download progress is shown in whole MiB and never gives up', async () => {
    const got = 222298112; // 212 MiB
    const total = 485490688; // 463 MiB
    const downloading = { result: { hasEngine: false, gpuCompiled: true, download: [got, total] } };
    const page = await watch(Array(300).fill(downloading).concat([{ result: { hasEngine: false, gpuCompiled: true } }]));
    const first = await pill(page);
    assert.deepEqual(first, [['start', 'Speech model', 'warming up', true],
      ['update', { detail: 'downloading, 212 of 463 MB', progress: got / total }]]);
    await page.clock.runFor(299 * 1000);
    assert.equal((await pill(page)).some((p) => p[0] === 'fail'), false, 'no failure while downloading');
    // After the download, the 119th look without a model gives up.
    await page.clock.runFor(118 * 1000);
    assert.equal((await pill(page)).some((p) => p[0] === 'fail'), false);
    await page.clock.runFor(1000);
    assert.deepEqual((await pill(page)).at(-1), ['fail', 'still not ready after two minutes']);
    await page.clock.runFor(10000);
    assert.equal((await calls(page, 'engine_status')).length, 300 + 119);
    await page.close();
  });

  test('without a download, 120 looks end in "still not ready after two minutes"', async () => {
    const page = await watch({ result: { hasEngine: false, gpuCompiled: true } });
    await page.clock.runFor(118 * 1000);
    assert.equal((await pill(page)).some((p) => p[0] === 'fail'), false);
    await page.clock.runFor(1000);
    assert.deepEqual((await pill(page)).at(-1), ['fail', 'still not ready after two minutes']);
    assert.equal((await calls(page, 'engine_status')).length, 120);
    await page.close();
  });

  const READY = [
    [{ device: 'Vulkan0', gpuCompiled: true }, 'running on your graphics card'],
    [{ device: 'CPU', gpuCompiled: false }, "running on your processor. This copy of Wordwhirl can't use a graphics card"],
    [{ device: 'CPU', gpuCompiled: true }, 'running on your processor'],
  ];
  test('a model that becomes ready succeeds with where it runs', async () => {
    for (const [status, detail] of READY) {
      const page = await watch([{ result: { hasEngine: false, gpuCompiled: true } },
        { result: { hasEngine: true, ...status } }]);
      await page.clock.runFor(1000);
      assert.deepEqual((await pill(page)).at(-1), ['succeed', detail], JSON.stringify(status));
      await page.close();
    }
  });

  test('an engine without its device is a reload under way: the looks go on', async () => {
    const page = await watch([{ result: { hasEngine: false, gpuCompiled: true } }, { result: { hasEngine: true, gpuCompiled: true } },
      { result: { hasEngine: true, device: 'CPU', gpuCompiled: true } }]);
    await page.clock.runFor(1000);
    assert.equal((await pill(page)).some((p) => p[0] === 'succeed'), false);
    await page.clock.runFor(1000);
    assert.deepEqual((await pill(page)).at(-1), ['succeed', 'running on your processor']);
    assert.equal((await calls(page, 'engine_status')).length, 3);
    await page.close();
  });

  // The failures the pill says after its phase word, as one fragment.
  const FRAGMENTS = [
    ["Couldn't download the speech model. Check your internet connection, then press Retry in the Wordwhirl window.",
      "couldn't download the speech model"],
    ['Place the speech model file. This build of Wordwhirl names no digest.', 'place the speech model file'],
    ['F9 is in use by another app', 'F9 is in use by another app'],
  ];
  test('a failure reads as one fragment after the phase word, never a second capital', async () => {
    for (const [error, detail] of FRAGMENTS) {
      const page = await watch({ result: { hasEngine: false, error, gpuCompiled: true } });
      assert.deepEqual((await pill(page)).at(-1), ['fail', detail], error);
      await page.close();
    }
  });

  test('a reload after the model was ready is followed: the pill and the header show its failure', async () => {
    const error = "The speech model didn't start. Press Retry in the Wordwhirl window. If it fails again, choose Processor in Settings.";
    const page = await watch([{ result: { hasEngine: true, device: 'CPU', gpuCompiled: true } },
      { result: { hasEngine: false, gpuCompiled: true } }, { result: { hasEngine: false, error, gpuCompiled: true } }]);
    const header = () => page.evaluate(() => [document.getElementById('status').dataset.state ?? null,
      document.getElementById('status-label').textContent]);
    await page.clock.runFor(5000);
    assert.deepEqual([await pill(page), await header()], [[], [null, 'Local']]);
    // Another setting changes nothing; another device reloads the model.
    await emit(page, 'config-changed', { ...DEFAULTS, onboarded: true, theme: 'linear-precision' });
    await page.clock.runFor(5000);
    assert.equal((await calls(page, 'engine_status')).length, 1);
    await emit(page, 'config-changed', { ...DEFAULTS, onboarded: true, theme: 'linear-precision', device: 'gpu' });
    await until(page, () => window.__bridgeTest.calls.filter((c) => c.cmd === 'engine_status').length === 2);
    assert.deepEqual([await pill(page), await header()], [[['start', 'Speech model', 'warming up', true],
      ['update', { detail: 'warming up', progress: null }]], ['busy', 'Getting ready']]);
    await page.clock.runFor(1000);
    assert.deepEqual([(await pill(page)).at(-1), await header()], [['fail', "the speech model didn't start"],
      ['error', 'Not ready']]);
    await page.close();
  });

  // engine_status answers, then the header's dot state and label.
  const HEADER = [
    [{ hasEngine: true, device: 'Vulkan0', gpuCompiled: true }, null, 'Local'],
    [{ hasEngine: false, gpuCompiled: true }, 'busy', 'Getting ready'],
    [{ hasEngine: false, gpuCompiled: true, download: [1, 2] }, 'busy', 'Downloading'],
    [{ hasEngine: false, gpuCompiled: true, error: 'The speech model is missing.' }, 'error', 'Not ready'],
  ];
  test('the header says whether speech works', async () => {
    for (const [status, state, label] of HEADER) {
      const page = await watch({ result: status });
      await until(page, (l) => document.getElementById('status-label').textContent === l, label);
      assert.equal(await page.evaluate(() => document.getElementById('status').dataset.state ?? null), state, label);
      if (state === 'error') await screenshot(page, 'shell-header-not-ready-dark');
      await page.close();
    }
  });

  test('a failing engine_status ends the looks silently', async () => {
    const page = await watch([{ result: { hasEngine: false, gpuCompiled: true } }, { error: 'no main window' }]);
    await page.clock.runFor(10000);
    assert.equal((await calls(page, 'engine_status')).length, 2);
    assert.deepEqual(await pill(page), [['start', 'Speech model', 'warming up', true],
      ['update', { detail: 'warming up', progress: null }]]);
    await page.close();
  });
});
