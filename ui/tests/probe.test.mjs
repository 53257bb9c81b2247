// The insertion probe page (index.html): its own policy, the hold state
// line and the log, the method choice, and the run of all four methods on a
// paused clock; without a bridge its controls are off.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startSuite, openPage, calls, emit, screenshot, UI_ROOT } from './harness.mjs';
import { until } from './page_helpers.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.stop(); });

const EMPTY_LOG = 'No injections yet. Focus a text editor, hold F9 for half a second, release.';
const HELD_AT_FIRST = 'Holds under 120\u00a0ms are ignored on purpose, so a stray tap cannot spray text into real work.';
const LANDED = ' chars · check the target window, "returned ok" is not "the text landed"';
const report = (label, ok, ms, chars, error = null) => ({ method: 'typist-text', label, ok, elapsed_ms: ms, chars, error });

const openProbe = (answers = { set_method: { result: null }, probe_all: { result: null } }, options = {}) =>
  openPage(suite.browser, `${suite.origin}/index.html`, { answers, ...options });

function shown(page) {
  return page.evaluate(() => {
    const q = (s) => document.querySelector(s);
    const visible = (n) => Boolean(n) && n.getClientRects().length > 0;
    return {
      state: [q('#state').dataset.state, q('#state').textContent, getComputedStyle(q('#state')).color],
      held: q('#held').textContent,
      log: [...document.querySelectorAll('.log-row')].map((r) => [...r.children].map((c) => c.textContent)),
      empty: visible(q('#log-empty')),
      run: [q('#run').textContent, q('#run').disabled],
      countdown: q('#countdown').textContent,
      problem: visible(q('#problem')) ? q('#problem').textContent : null,
    };
  });
}

describe('page', () => {
  test('the policy names exactly the page\'s own inline script and style', () => {
    const html = readFileSync(join(UI_ROOT, 'index.html'), 'utf8');
    const digest = (tag) => createHash('sha256').update(new RegExp(`<${tag}>([\\s\\S]*?)</${tag}>`).exec(html)[1]).digest('base64');
    const policy = /http-equiv="Content-Security-Policy" content="([^"]*)"/.exec(html)[1];
    assert.deepEqual(policy.split('; '), ["default-src 'none'", `script-src 'sha256-${digest('script')}'`,
      `style-src 'sha256-${digest('style')}'`, "object-src 'none'", "base-uri 'none'", "form-action 'none'"],
    'after a change to the script or the style, put their new digests (shown above) in the policy');
    assert.equal(html.match(/<script/g).length, 1, 'one script, inline');
  });

  test('layout: heading, the four methods with the first checked, nothing told at load', async () => {
    const page = await openProbe();
    await until(page, () => document.readyState === 'complete');
    const layout = await page.evaluate(() => ({
      lang: document.documentElement.lang,
      title: document.title,
      heading: document.querySelector('h1').textContent,
      panels: [...document.querySelectorAll('.panel h2')].map((h) => h.textContent),
      kbd: document.querySelector('.panel h2 kbd').textContent,
      legend: document.querySelector('legend').textContent,
      methods: [...document.querySelectorAll('.method')].map((m) => [m.querySelector('input').value,
        m.querySelector('input').checked, m.querySelector('.method-label').textContent]),
      notes: [...document.querySelectorAll('.method-note')].map((n) => n.textContent),
      font: getComputedStyle(document.body).fontSize,
      background: getComputedStyle(document.body).backgroundColor,
    }));
    assert.deepEqual(layout, {
      lang: 'en',
      title: 'Wordwhirl',
      heading: 'Wordwhirl probe',
      panels: ['Hold F9', 'Injection method', 'Run all four', 'Results'],
      kbd: 'F9',
      legend: 'Which path the release uses. Method 3 is what Wordwhirl ships today.',
      methods: [['typist-text', true, '1. typist.text()'], ['typist-keys', false, '2. typist per-key'],
        ['clipboard-paste', false, '3. clipboard + Ctrl+V'], ['clipboard-only', false, '4. clipboard only']],
      notes: ['one unicode packet for the whole line; what xterm and most editors take',
        'fallback for controls that drop the unicode packet', 'what Wordwhirl ships today',
        'the always-safe floor, no keystrokes sent'],
      font: '14px',
      background: 'rgb(13, 17, 23)',
    });
    const s = await shown(page);
    assert.deepEqual(s, {
      state: ['idle', 'idle', 'rgb(154, 167, 180)'], held: HELD_AT_FIRST, log: [], empty: true,
      run: ['Run all four in 5s', false], countdown: '', problem: null,
    });
    assert.deepEqual(await calls(page), [], 'the first option is shown without telling the native side');
    assert.deepEqual(page.consoleLines, []);
    await screenshot(page, 'probe-dark');
    await page.close();
  });

  test('without a bridge it says so and its controls are off', async () => {
    const page = await openPage(suite.browser, `${suite.origin}/index.html`);
    const s = await shown(page);
    assert.equal(s.problem, 'No script bridge here: open this page inside Wordwhirl to probe text insertion.');
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('input, button')].map((c) => c.disabled)),
      [true, true, true, true, true]);
    await page.close();
  });
});

describe('holds', () => {
  // An event, then the state line, its colour, the held line and the log.
  const STEPS = [
    [['hold-started', { at_ms: 0 }], ['recording', 'holding…', 'rgb(88, 166, 255)'], 'release to inject', []],
    [['hold-ended', { held_ms: 64, too_short: true, report: null }], ['short', 'too short', 'rgb(210, 153, 34)'],
      'held 64 ms, under the 120 ms floor. Nothing injected.', []],
    [['hold-ended', { held_ms: 900, too_short: false, report: null }], ['fail', 'failed', 'rgb(248, 81, 73)'],
      `held 900 ms · 0${LANDED}`, []],
    [['hold-ended', { held_ms: 640, too_short: false, report: report('<b>typist.text()</b>', true, 12, 31), text: 'x' }],
      ['ok', 'injected', 'rgb(63, 185, 80)'], `held 640 ms · 31${LANDED}`,
      [['<b>typist.text()</b>', 'returned ok', '12 ms', '']]],
    [['hold-ended', { held_ms: 700, too_short: false, report: report('clipboard + Ctrl+V', false, 3, 0, 'clipboard busy') }],
      ['fail', 'failed', 'rgb(248, 81, 73)'], `held 700 ms · 0${LANDED}`,
      [['clipboard + Ctrl+V', 'FAILED', '3 ms', 'clipboard busy'], ['<b>typist.text()</b>', 'returned ok', '12 ms', '']]],
  ];
  test('each hold event sets the state and held lines; only a hold with a report adds a row, newest first', async () => {
    // Reduced motion: the state colour changes at once.
    const page = await openProbe(undefined, { reducedMotion: 'reduce' });
    await until(page, () => window.__bridgeTest.listenerCount('hold-ended') === 1);
    for (const [[event, payload], state, held, log] of STEPS) {
      await emit(page, event, payload);
      const s = await shown(page);
      assert.deepEqual([s.state, s.held, s.log, s.empty], [state, held, log, log.length === 0], `${event} ${JSON.stringify(payload)}`);
    }
    await screenshot(page, 'probe-log-dark');
    await page.close();
  });
});

describe('method and run', () => {
  test('choosing a method tells the native side; a refusal shows its raw text', async () => {
    const page = await openProbe({ set_method: [{ result: null }, { error: 'unknown insertion method' }] });
    await page.check('input[value="clipboard-only"]');
    await page.check('input[value="typist-keys"]');
    await until(page, () => !document.getElementById('problem').hidden);
    assert.deepEqual((await calls(page, 'set_method')).map((c) => c.args), [{ method: 'clipboard-only' }, { method: 'typist-keys' }]);
    assert.equal((await shown(page)).problem, 'unknown insertion method');
    await page.close();
  });

  test('the run counts down on the clock, logs each step and comes back when done', async () => {
    const page = await openProbe(undefined, { clock: true });
    await until(page, () => window.__bridgeTest.listenerCount('probe-done') === 1);
    await page.click('#run');
    const seen = [await shown(page)];
    for (const ms of [1000, 1000, 1000, 1000, 1000, 3000]) {
      await page.clock.runFor(ms);
      seen.push(await shown(page));
    }
    assert.deepEqual(seen.map((s) => [s.run, s.countdown]), [
      [['focus your target now…', true], '5…'], [['focus your target now…', true], '4…'],
      [['focus your target now…', true], '3…'], [['focus your target now…', true], '2…'],
      [['focus your target now…', true], '1…'], [['focus your target now…', true], 'running'],
      [['focus your target now…', true], 'running'],
    ]);
    assert.deepEqual((await calls(page, 'probe_all')).map((c) => c.args), [{ delaySecs: 5 }]);
    await page.click('#run', { force: true });
    assert.equal((await calls(page, 'probe_all')).length, 1, 'a second press waits for the end of the run');

    const labels = ['typist.text()', 'typist per-key', 'clipboard + Ctrl+V', 'clipboard only'];
    for (const [i, label] of labels.entries()) {
      await emit(page, 'probe-step', { index: i + 1, total: 4, report: report(label, i !== 1, 10 + i, 40, i === 1 ? 'dropped' : null) });
      const s = await shown(page);
      assert.deepEqual([s.countdown, s.log[0], s.run[1]], [`step ${i + 1} of 4`,
        [label, i === 1 ? 'FAILED' : 'returned ok', `${10 + i} ms`, i === 1 ? 'dropped' : ''], true]);
    }
    await emit(page, 'probe-done', null);
    const s = await shown(page);
    assert.deepEqual([s.run, s.countdown, s.log.map((r) => r[0])], [['Run all four in 5s', false],
      'done. Read the target window: four numbered lines means all four work.', [...labels].reverse()]);
    await page.close();
  });

  test('a refused run shows its raw text and brings the button back', async () => {
    const page = await openProbe({ probe_all: { errorMessage: 'probe already running' } }, { clock: true });
    await page.click('#run');
    await until(page, () => !document.getElementById('run').disabled);
    await page.clock.runFor(6000);
    const s = await shown(page);
    assert.deepEqual([s.run, s.countdown, s.problem], [['Run all four in 5s', false], '', 'probe already running']);
    await page.close();
  });
});
