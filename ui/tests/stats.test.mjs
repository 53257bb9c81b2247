// The Stats page: the lifetime figures, the empty state of a fresh install,
// the import of older history with its result sentence, and live updates.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, calls, emit, screenshot, configAnswer } from './harness.mjs';
import { openAt, until, listeners } from './page_helpers.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.stop(); });

const VIEW = {
  words: 48210, wordsLabel: '48,210', dictations: 3120, dictationsLabel: '3,120',
  spokenLabel: '6h 41m', spokenNote: "12 imported dictations didn't record speaking time.",
  savedLabel: '20h 5m', savedNote: 'Compared with typing the same words at 40 words a minute.',
  daysUsed: 96, currentStreak: 4, longestStreak: 17, streakLabel: '4 days', firstDay: 'Mar 3, 2026', imported: 12,
};
const FRESH = {
  words: 0, wordsLabel: '0', dictations: 0, dictationsLabel: '0', spokenLabel: '0m', spokenNote: '',
  savedLabel: '0m', savedNote: 'Compared with typing the same words at 40 words a minute.',
  daysUsed: 0, currentStreak: 0, longestStreak: 0, streakLabel: '0 days', firstDay: '', imported: 0,
};

// An answer drawn and the page's style sheet applied, so that layout is measured styled.
const loaded = () => {
  const q = (s) => document.querySelector(s);
  return Boolean(q('.stats')) && (!q('.stats-body').hidden || !q('.stats .empty').hidden || !q('.stats .notice').hidden)
    && [...document.styleSheets].some((sheet) => sheet.href?.endsWith('/pages/stats.css'));
};

function openStats(answers, options) {
  return openAt(suite, '#stats', { stats_state: { result: VIEW }, ...answers }, { ready: loaded, ...options });
}

// What a user sees: only the parts that are displayed.
function shown(page) {
  return page.evaluate(() => {
    const visible = (n) => Boolean(n) && n.getClientRects().length > 0;
    const text = (s) => { const n = document.querySelector(s); return visible(n) ? n.textContent : null; };
    return {
      title: text('.stats .section-title'),
      notice: text('.stats .notice'),
      empty: text('.stats .empty'),
      number: text('.stats-number'),
      words: text('.stats-words'),
      since: text('.stats-since'),
      tiles: [...document.querySelectorAll('.stats-tile')].filter(visible).map((t) =>
        [...t.children].filter(visible).map((c) => c.textContent)),
      result: text('.stats-result'),
      button: [document.querySelector('.stats-import button').textContent, document.querySelector('.stats-import button').disabled],
    };
  });
}

describe('figures', () => {
  test('a view with dictations shows the hero and the five tiles, in light and dark', async () => {
    for (const scheme of ['dark', 'light']) {
      const page = await openStats({ config_get: configAnswer({ onboarded: true, scheme }) });
      const s = await shown(page);
      assert.deepEqual(s, {
        title: 'All time', notice: null, empty: null, number: '48,210', words: 'words dictated', since: 'Since Mar 3, 2026',
        tiles: [
          ['Time saved', '20h 5m', 'Compared with typing the same words at 40 words a minute.'],
          ['Dictations', '3,120'],
          ['Time spoken', '6h 41m', "12 imported dictations didn't record speaking time."],
          ['Days used', '96'],
          ['Current streak', '4 days', 'Longest: 17 days'],
        ],
        result: null,
        button: ['Import older history', false],
      });
      const columns = await page.$eval('.stats-grid', (g) => getComputedStyle(g).gridTemplateColumns.split(' ').length);
      assert.ok(columns >= 2, `${columns} columns of tiles at 900 px`);
      await screenshot(page, `stats-${scheme}`);
      await page.close();
    }
  });

  test('one word and a one-day streak take the singular; an empty first day shows no Since line', async () => {
    const page = await openStats({
      stats_state: { result: { ...VIEW, words: 1, wordsLabel: '1', longestStreak: 1, streakLabel: '1 day', firstDay: '' } },
    });
    const s = await shown(page);
    assert.deepEqual([s.words, s.since, s.tiles[4]], ['word dictated', null, ['Current streak', '1 day', 'Longest: 1 day']]);
    await page.close();
  });

  test('a fresh install shows only the title, the empty state and the import section', async () => {
    const page = await openStats({ stats_state: { result: FRESH }, config_get: configAnswer({ onboarded: true, scheme: 'light' }) });
    const s = await shown(page);
    assert.deepEqual([s.title, s.empty, s.number, s.tiles, s.notice],
      ['All time', 'Your first dictation starts the count.', null, [], null]);
    assert.equal(await page.$eval('.stats-import', (n) => n.getAttribute('aria-labelledby')), 'stats-import-title');
    assert.equal(await page.textContent('#stats-import-title'), 'Older history');
    await screenshot(page, 'stats-empty-light');
    await page.close();
  });

  test('stats-changed redraws the figures; leaving unsubscribes and removes the style sheet', async () => {
    const page = await openStats({ stats_state: { result: FRESH }, history_state: { pending: true } });
    await emit(page, 'stats-changed', { ...VIEW, wordsLabel: '48,215', dictationsLabel: '3,121' });
    const s = await shown(page);
    assert.deepEqual([s.empty, s.number, s.tiles[1]], [null, '48,215', ['Dictations', '3,121']]);
    await page.evaluate(() => { location.hash = '#home'; });
    await until(page, () => Boolean(document.querySelector('#page-host .home')));
    await until(page, () => window.__bridgeTest.listenerCount('stats-changed') === 0);
    assert.equal(await page.$$eval('link[href$="stats.css"]', (l) => l.length), 0);
    assert.equal(await listeners(page, 'stats-changed'), 0);
    await page.close();
  });
});

describe('failures', () => {
  test('a failed first load shows the explained sentence and neither figures nor empty state', async () => {
    const page = await openStats({ stats_state: { error: 'could not read stats.json: Permission denied' } });
    const s = await shown(page);
    assert.deepEqual([s.notice, s.empty, s.number], [
      "Couldn't save. The settings file has a mistake in it. Open it from Settings, Advanced, fix it, then try again.",
      null, null]);
    assert.ok(page.consoleLines.includes('warning: [wordwhirl] could not read stats.json: Permission denied'));
    await page.close();
  });

  test('a failed import keeps the figures, shows the notice and gives the button back', async () => {
    const page = await openStats({ stats_import: { errorMessage: 'import failed: disk full' } });
    await page.click('.stats-import button');
    await until(page, () => !document.querySelector('.stats .notice').hidden);
    const s = await shown(page);
    assert.deepEqual([s.notice, s.number, s.result, s.button], [
      "That didn't work. Try again. If it keeps failing, close and reopen Wordwhirl.", '48,210', null,
      ['Import older history', false]]);
    await page.close();
  });
});

describe('import', () => {
  test('the button cannot be pressed twice; the answer shows its view and report and hides the notice', async () => {
    const report = { files: 3, found: 113, imported: 98, duplicates: 15 };
    const page = await openStats({
      stats_state: { error: 'boom' },
      stats_import: { result: { report, view: { ...VIEW, wordsLabel: '49,000' } } },
    });
    const during = await page.evaluate(() => {
      const button = document.querySelector('.stats-import button');
      button.click();
      button.click();
      return [button.textContent, button.disabled, document.querySelector('.stats-result').hidden];
    });
    assert.deepEqual(during, ['Importing...', true, true]);
    await until(page, () => !document.querySelector('.stats-result').hidden);
    const s = await shown(page);
    assert.deepEqual([s.result, s.number, s.notice, s.button], [
      'Imported 98 older dictations from 3 files. 15 were already counted.', '49,000', null, ['Import older history', false]]);
    assert.equal(await page.getAttribute('.stats-result', 'role'), 'status');
    assert.deepEqual((await calls(page, 'stats_import')).length, 1);
    await page.close();
  });

  const LINES = [
    [null, 'No older history found on this computer.'],
    [{ files: 0, found: 0, imported: 0, duplicates: 0 }, 'No older history found on this computer.'],
    [{ files: 2, found: 0, imported: 0, duplicates: 0 }, 'No older history found on this computer.'],
    [{ files: 1, found: 5, imported: 0, duplicates: 5 }, 'Nothing new: all 5 older dictations were already counted.'],
    [{ files: 1, found: 1, imported: 0, duplicates: 1 }, 'Nothing new: all 1 older dictation was already counted.'],
    [{ files: 1, found: 1, imported: 1, duplicates: 0 }, 'Imported 1 older dictation from 1 file.'],
    [{ files: 2, found: 1235, imported: 1234, duplicates: 1 }, 'Imported 1,234 older dictations from 2 files. 1 was already counted.'],
    [{ files: 3, found: 12345, imported: 10000, duplicates: 2345 },
      'Imported 10,000 older dictations from 3 files. 2,345 were already counted.'],
  ];
  test('importLine words every kind of report', async () => {
    const page = await openStats();
    const got = await page.evaluate(async (reports) => {
      const { importLine } = await import('./pages/stats.js');
      return reports.map((r) => importLine(r));
    }, LINES.map(([r]) => r));
    assert.deepEqual(got, LINES.map(([, line]) => line));
    await page.close();
  });
});
