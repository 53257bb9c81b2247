// The Home page: the speech model while it is not ready, with its Retry;
// today's dictations with search, Copy and Paste again, the footer lines,
// the empty states, the error notice and live updates.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, calls, emit, frames, screenshot, configAnswer, DEFAULTS } from './harness.mjs';
import { openAt, until, texts, listeners } from './page_helpers.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.stop(); });

const LONG = Array.from({ length: 60 }, (_, i) => `sentence number ${i} keeps going`).join(', ');
const row = (text, meta) => ({ rawText: text, quote: `"${text}"`, meta });
const ROWS = [
  row('Move the review to Thursday.', '10:42 AM  ·  5 words  ·  2.1s'),
  row(LONG, '9:18 AM  ·  300 words  ·  61.0s'),
];
const view = (rows = ROWS, wordsLine = '305 words dictated today', savedLine = '8m estimated typing time saved') =>
  ({ rows, wordsLine, savedLine });

// Cards drawn and the page's style sheet applied, so that layout is measured styled.
const cardsShown = () => document.querySelectorAll('.home-card').length > 0
  && [...document.styleSheets].some((sheet) => sheet.href?.endsWith('/pages/home.css'));
const emptyShown = () => { const e = document.querySelector('.home .empty'); return e && !e.hidden; };
const noticeShown = () => { const n = document.querySelector('.home .notice'); return n && !n.hidden; };

function openHome(answers, options) {
  return openAt(suite, '#home', { history_state: { result: view() }, ...answers }, { ready: cardsShown, ...options });
}

function homeState(page) {
  return page.evaluate(() => {
    const q = (s) => document.querySelector(s);
    const visible = (n) => Boolean(n) && !n.closest('[hidden]');
    return {
      quotes: [...document.querySelectorAll('.home-quote')].map((n) => n.textContent),
      metas: [...document.querySelectorAll('.home-meta')].map((n) => n.textContent),
      empty: visible(q('.home .empty')) ? q('.home .empty').textContent : null,
      words: q('.home-words').textContent,
      saved: visible(q('.home-saved')) ? q('.home-saved').textContent : null,
      notice: visible(q('.home .notice')) ? q('.home .notice').textContent : null,
    };
  });
}

describe('layout', () => {
  test('title, search, cards and footer read as given, in light and dark', async () => {
    for (const scheme of ['dark', 'light']) {
      const page = await openHome({ config_get: configAnswer({ onboarded: true, scheme }) });
      const layout = await page.evaluate(() => {
        const home = document.querySelector('#page-host .home');
        const search = document.getElementById('home-search');
        const label = document.querySelector(`label[for="home-search"]`);
        const link = document.querySelector('.home-footer a');
        return {
          order: [...home.children].map((c) => c.className || c.tagName.toLowerCase()),
          title: home.querySelector(':scope > .section-title').textContent,
          search: [search.type, search.placeholder, label.textContent, label.getBoundingClientRect().width <= 1],
          buttons: [...document.querySelectorAll('.home-card')].map((c) => [...c.querySelectorAll('button')].map((b) => b.textContent)),
          link: [link.textContent, link.getAttribute('href')],
          styled: getComputedStyle(document.querySelector('.home-list')).gap,
        };
      });
      assert.deepEqual(layout, {
        order: ['card home-model', 'section-title', 'visually-hidden', 'input home-search', 'notice error', 'home-list',
          'empty', 'home-footer'],
        title: 'Today',
        search: ['search', 'Search', 'Search', true],
        buttons: [['Copy', 'Paste again'], ['Copy', 'Paste again']],
        link: ['See all-time stats', '#stats'],
        styled: '10px',
      });
      const s = await homeState(page);
      assert.deepEqual(s.quotes, ROWS.map((r) => r.quote));
      assert.deepEqual(s.metas, ROWS.map((r) => r.meta));
      assert.deepEqual([s.words, s.saved, s.empty, s.notice],
        ['305 words dictated today', '8m estimated typing time saved', null, null]);
      await screenshot(page, `home-${scheme}`);
      await page.close();
    }
  });

  test('a long quote is clipped on its card, and Copy still sends all of it without the quotes', async () => {
    const page = await openHome({ history_copy: { result: null }, history_paste_again: { result: null } });
    const clipped = await page.$eval('.home-card:nth-child(2) .home-quote', (q) => q.scrollHeight > q.clientHeight + 10);
    assert.ok(clipped, 'the long quote is shown in full');
    await page.click('.home-card:nth-child(2) button:text-is("Copy")');
    await page.click('.home-card:nth-child(1) button:text-is("Paste again")');
    await until(page, () => window.__bridgeTest.calls.some((c) => c.cmd === 'history_paste_again'));
    assert.deepEqual(await calls(page, 'history_copy'), [{ cmd: 'history_copy', args: { text: LONG } }]);
    assert.deepEqual(await calls(page, 'history_paste_again'),
      [{ cmd: 'history_paste_again', args: { text: 'Move the review to Thursday.' } }]);
    assert.equal((await homeState(page)).notice, null);
    await page.close();
  });

  test('the saved line hides while it starts with 0m as a word', async () => {
    const LINES = [
      ['0m estimated typing time saved', null],
      ['10m estimated typing time saved', '10m estimated typing time saved'],
      ['0min', '0min'],
      ['', null],
    ];
    const page = await openHome();
    for (const [line, shown] of LINES) {
      await emit(page, 'history-changed', view(ROWS, '1 word dictated today', line));
      assert.equal((await homeState(page)).saved, shown, JSON.stringify(line));
    }
    await page.close();
  });
});

describe('search', () => {
  test('a burst of input within one task sends one query, as typed, on the next turn of the clock', async () => {
    const page = await openHome({ history_set_query: { result: view([ROWS[0]], '', '') } }, { clock: true });
    await page.evaluate(() => {
      const box = document.getElementById('home-search');
      for (const text of ['M', 'Mo', ' Mov ']) {
        box.value = text;
        box.dispatchEvent(new Event('input'));
      }
    });
    assert.deepEqual(await calls(page, 'history_set_query'), [], 'the query waits for its timer');
    await page.clock.runFor(1);
    await until(page, () => document.querySelectorAll('.home-card').length === 1);
    assert.deepEqual(await calls(page, 'history_set_query'), [{ cmd: 'history_set_query', args: { query: ' Mov ' } }]);
    const s = await homeState(page);
    assert.deepEqual([s.quotes, s.words, s.saved], [[ROWS[0].quote], '305 words dictated today', '8m estimated typing time saved'],
      'an answer without footer lines leaves the footer as it was');
    await page.close();
  });

  const EMPTY_STATES = [
    { typed: 'zebra', empty: 'No matches' },
    { typed: '   ', empty: 'No dictations yet. Use your hotkey anywhere to talk.' },
  ];
  test('an empty answer shows the empty state worded by what is in the box', async () => {
    for (const e of EMPTY_STATES) {
      const page = await openHome({ history_set_query: { result: view([], '0 words dictated today', '') } });
      await page.fill('#home-search', e.typed);
      await until(page, emptyShown);
      const s = await homeState(page);
      assert.deepEqual([s.empty, s.quotes, s.words], [e.empty, [], '0 words dictated today'], JSON.stringify(e.typed));
      assert.deepEqual((await calls(page, 'history_set_query')).at(-1).args, { query: e.typed });
      await page.close();
    }
  });

  test('with no dictations at all the page says how to start', async () => {
    const page = await openHome({ history_state: { result: view([], '0 words dictated today', '0m estimated typing time saved') } },
      { ready: emptyShown });
    const s = await homeState(page);
    assert.deepEqual([s.empty, s.words, s.saved], ['No dictations yet. Use your hotkey anywhere to talk.', '0 words dictated today', null]);
    await page.close();
  });
});

describe('failures', () => {
  const CLIPBOARD = "Couldn't use the clipboard. Another app may be holding it; try again.";
  const FALLBACK = "That didn't work. Try again. If it keeps failing, close and reopen Wordwhirl.";

  test('a failed load shows the explained sentence and the empty state', async () => {
    const page = await openHome({ history_state: { error: 'history.jsonl: Permission denied' } }, { ready: noticeShown });
    const s = await homeState(page);
    assert.deepEqual([s.notice, s.empty, s.quotes], [FALLBACK, 'No dictations yet. Use your hotkey anywhere to talk.', []]);
    assert.ok(page.consoleLines.includes('warning: [wordwhirl] history_state: history.jsonl: Permission denied'),
      page.consoleLines.join('\n'));
    assert.ok(!(await page.textContent('#page-host')).includes('Permission denied'), 'the raw text stays off the screen');
    await page.close();
  });

  const ACTIONS = [
    { button: 'Copy', cmd: 'history_copy', answer: { error: 'copy failed: the clipboard is busy' }, notice: CLIPBOARD },
    { button: 'Paste again', cmd: 'history_paste_again', answer: { error: 'poisoned lock: another task failed inside' },
      notice: FALLBACK },
    // An error object is explained as it is: without the command's name in
    // front, its text begins with "could not open".
    { button: 'Copy', cmd: 'history_copy', answer: { errorMessage: 'could not open the clipboard' },
      notice: "Couldn't open that. Check it still exists, then try again." },
  ];
  test('a failed Copy or Paste again keeps the list and shows the notice until a search succeeds', async () => {
    for (const a of ACTIONS) {
      const page = await openHome({ [a.cmd]: a.answer, history_set_query: { result: view() } });
      await page.click(`.home-card:nth-child(1) button:text-is("${a.button}")`);
      await until(page, noticeShown);
      const s = await homeState(page);
      assert.deepEqual([s.notice, s.quotes.length], [a.notice, 2], a.cmd);
      await page.fill('#home-search', 'review');
      await until(page, () => document.querySelector('.home .notice').hidden);
      await page.close();
    }
  });
});

describe('live updates and leaving', () => {
  test('history-changed redraws rows and footer while Home is open', async () => {
    const page = await openHome();
    await emit(page, 'history-changed', view([row('A new one.', '11:00 AM  ·  3 words  ·  1.0s'), ...ROWS],
      '308 words dictated today', '8m estimated typing time saved'));
    const s = await homeState(page);
    assert.deepEqual([s.quotes[0], s.quotes.length, s.words], ['"A new one."', 3, '308 words dictated today']);
    await page.close();
  });

  test('leaving cancels a pending search, unsubscribes and removes the style sheet; coming back starts empty', async () => {
    const page = await openHome({ history_set_query: { result: view([]) }, stats_state: { pending: true } }, { clock: true });
    assert.equal(await listeners(page, 'history-changed'), 1);
    await page.evaluate(() => {
      const box = document.getElementById('home-search');
      box.value = 'review';
      box.dispatchEvent(new Event('input'));
      location.hash = '#stats';
    });
    await until(page, () => !document.querySelector('#page-host .home'));
    await page.clock.runFor(10);
    await until(page, () => window.__bridgeTest.listenerCount('history-changed') === 0);
    assert.deepEqual(await calls(page, 'history_set_query'), [], 'the search was cancelled with the page');
    assert.deepEqual(await texts(page, 'link[href$="home.css"]'), []);
    await page.evaluate(() => { location.hash = '#home'; });
    await until(page, () => document.querySelectorAll('.home-card').length === 2);
    assert.equal(await page.inputValue('#home-search'), '');
    assert.equal((await calls(page, 'history_state')).length, 2);
    assert.equal(await listeners(page, 'history-changed'), 1);
    await page.close();
  });
});

describe('speech model', () => {
  const MB = 1048576;
  const OFFLINE = "Couldn't download the speech model. Check your internet connection, then press Retry in the Wordwhirl "
    + 'window.';
  const modelCard = (page) => page.evaluate(() => {
    const card = document.querySelector('.home-model');
    const retry = card.querySelector('button');
    return { shown: !card.hidden, title: card.querySelector('.section-title').textContent,
      line: card.querySelector('.home-model-line').textContent, retry: !retry.hidden };
  });

  // engine_status's answer, then what the card shows (null: no card).
  const PLACE = 'Place the speech model file. This build of Wordwhirl names no digest to check a download against, so '
    + 'it downloads nothing: put parakeet-tdt-0.6b-v3-Q4_K_M.gguf in /home/u/.local/share/Wordwhirl/models, then '
    + 'press Retry in the Wordwhirl window.';
  const STATES = [
    [{ hasEngine: false, gpuCompiled: true, error: OFFLINE }, { line: OFFLINE, retry: true }, 'failed'],
    [{ hasEngine: false, gpuCompiled: true, error: PLACE }, { line: PLACE, retry: true }, 'place-the-file'],
    [{ hasEngine: false, gpuCompiled: true, download: [222298112, 485490688] },
      { line: 'Downloading the speech model, 212 of 463 MB. This happens once.', retry: false }, 'downloading'],
    [{ hasEngine: false, gpuCompiled: true }, { line: 'Getting the speech model ready...', retry: false }, null],
    [{ hasEngine: true, device: 'CPU', gpuCompiled: true }, null, null],
  ];
  test('every state of the model shows on Home until it runs, with Retry after a failure', async () => {
    for (const [status, card, picture] of STATES) {
      const page = await openHome({ engine_status: { result: status } }, { clock: true });
      await until(page, () => window.__bridgeTest.calls.some((c) => c.cmd === 'engine_status'));
      await page.evaluate(() => true);
      const s = await modelCard(page);
      assert.deepEqual(s.shown ? { line: s.line, retry: s.retry } : null, card, JSON.stringify(status));
      if (card) assert.equal(s.title, 'Speech model');
      if (picture) await screenshot(page, `home-model-${picture}-dark`);
      await page.close();
    }
  });

  // The page's size in the window at its default size and at its smallest
  // (640 x 420 with the title bar and the edges), each also at the
  // projection size; the pill floats under the header on every page.
  const WINDOWS = [
    { width: 900, height: 620, projection: false },
    { width: 630, height: 364, projection: false },
    { width: 900, height: 620, projection: true },
    { width: 630, height: 364, projection: true },
  ];
  test('the failed pill covers neither the Speech model card nor the frame, at the default and the smallest window size', async () => {
    for (const scheme of ['dark', 'light']) {
      for (const { width, height, projection } of WINDOWS) {
        const where = `${width}x${height}${projection ? ', projection' : ''}, ${scheme}`;
        const page = await openHome({
          config_get: configAnswer({ onboarded: true, scheme }),
          engine_status: { result: { hasEngine: false, gpuCompiled: true, error: OFFLINE } },
        }, {
          viewport: { width, height },
          prepare: (p) => p.addInitScript((on) => localStorage.setItem('brn-projection', on ? 'on' : 'off'), projection),
        });
        await until(page, () => {
          const pill = document.querySelector('.la-pill');
          return Boolean(pill) && !pill.hidden && pill.classList.contains('is-in')
            && !document.querySelector('.home-model').hidden;
        });
        await frames(page);
        const boxes = await page.evaluate(() => {
          const box = (selector) => {
            const { left, top, right, bottom } = document.querySelector(selector).getBoundingClientRect();
            return { left, top, right, bottom };
          };
          return { pill: box('.la-pill'), card: box('.home-model'), title: box('#home-model-title'), nav: box('.nav'),
            header: box('.top'), window: { left: 0, top: 0, right: innerWidth, bottom: innerHeight } };
        });
        const meet = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
        const { pill, window: all, ...others } = boxes;
        for (const [name, other] of Object.entries(others)) {
          assert.ok(!meet(pill, other), `${where}: the pill ${JSON.stringify(pill)} covers the ${name} ${JSON.stringify(other)}`);
        }
        assert.ok(pill.left >= all.left && pill.right <= all.right, `${where}: the pill ${JSON.stringify(pill)} leaves the window`);
        await screenshot(page, `home-model-failed-pill-${width}x${height}${projection ? '-projection' : ''}-${scheme}`);
        await page.close();
      }
    }
  });

  test('Retry loads again and the card goes once the model runs; two minutes of loading offer Retry too', async () => {
    const page = await openHome({
      engine_status: [{ result: { hasEngine: false, gpuCompiled: true, error: OFFLINE } },
        { result: { hasEngine: true, device: 'CPU', gpuCompiled: true } }, { result: { hasEngine: false, gpuCompiled: true } }],
      engine_retry: { result: null },
    }, { clock: true });
    await until(page, () => !document.querySelector('.home-model').hidden);
    await page.click('.home-model button:text-is("Retry")');
    assert.equal((await modelCard(page)).line, 'Getting the speech model ready...');
    await until(page, () => window.__bridgeTest.calls.some((c) => c.cmd === 'engine_retry'));
    await page.clock.runFor(500);
    await until(page, () => document.querySelector('.home-model').hidden);
    assert.equal((await calls(page, 'engine_status')).length, 2);

    // The settings change the device: the model reloads and keeps loading.
    await emit(page, 'config-changed', { ...DEFAULTS, onboarded: true, device: 'cpu' });
    await until(page, () => !document.querySelector('.home-model').hidden);
    await page.clock.runFor(119 * 1000);
    assert.deepEqual(await modelCard(page), { shown: true, title: 'Speech model',
      line: 'The speech model is still not ready after two minutes.', retry: true });
    await page.close();
  });
});
