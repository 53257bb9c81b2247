// The Enhance page: the mode cards with the chosen one marked, the Advanced
// disclosure and its two fields, saves in order and failed saves.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, calls, settle, screenshot, configAnswer, DEFAULTS } from './harness.mjs';
import { openAt, until, tokenColour, ENHANCE_MODES, CANT_WRITE, SAVE_FAILED } from './page_helpers.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.stop(); });

const MODES = ENHANCE_MODES;
const LISTED = { result: MODES };
const saved = (overrides) => ({ result: { ...DEFAULTS, onboarded: true, ...overrides } });
const EMPTY = 'No enhance modes yetWordwhirl could not list its rewrite modes. Dictation still works as usual.';

// Drawn once the modes have answered and the page's style sheet applies.
const drawn = () => Boolean(document.querySelector('#page-host .enhance-page'))
  && [...document.styleSheets].some((s) => s.href?.endsWith('/pages/enhance.css'))
  && window.__bridgeTest.calls.some((c) => c.cmd === 'enhance_modes_list')
  && (document.querySelectorAll('.enhance-card').length > 0 || !document.querySelector('.enhance-page .empty').hidden);

function openEnhance(settings = {}, answers = {}, options = {}) {
  return openAt(suite, '#enhance', {
    config_get: configAnswer({ onboarded: true, ...settings }), enhance_modes_list: LISTED, ...answers,
  }, { ready: drawn, ...options });
}

function shown(page) {
  return page.evaluate(() => {
    const visible = (n) => Boolean(n) && n.getClientRects().length > 0;
    const notice = document.querySelector('.enhance-page .notice');
    const empty = document.querySelector('.enhance-page .empty');
    return {
      checked: [...document.querySelectorAll('.enhance-card input:checked')].map((i) => i.value),
      notice: visible(notice) ? notice.textContent : null,
      empty: visible(empty) ? empty.textContent : null,
      fields: [document.getElementById('enhance-endpoint').value, document.getElementById('enhance-model').value],
    };
  });
}

const patches = async (page) => (await calls(page, 'config_set')).map((c) => c.args.patch);
const saveCount = (page, n) => until(page, (k) => window.__bridgeTest.calls.filter((c) => c.cmd === 'config_set').length === k, n);

describe('layout', () => {
  // Linear's accent differs from its accent fill, so the border and the dot
  // are told apart there.
  const LOOKS = [['brindle', 'dark'], ['brindle', 'light'], ['linear-precision', 'dark']];
  test('hint, cards in order with the chosen one marked, Advanced closed, in light and dark', async () => {
    for (const [theme, scheme] of LOOKS) {
      const page = await openEnhance({ theme, scheme, enhance_mode: 'email' });
      const colours = { accent: await tokenColour(page, '--accent'), hairline: await tokenColour(page, '--hairline'),
        fill: await tokenColour(page, '--accent-fill') };
      if (theme === 'linear-precision') assert.notEqual(colours.accent, colours.fill);
      const layout = await page.evaluate((c) => {
        const root = document.querySelector('.enhance-page');
        const cards = [...root.querySelectorAll('.enhance-card')];
        const border = (colour) => ({ [c.accent]: 'accent', [c.hairline]: 'hairline' })[colour] ?? colour;
        const toggle = root.querySelector('[aria-controls="enhance-advanced"]');
        return {
          order: [...root.children].map((n) => n.className),
          hint: root.querySelector('.enhance-hint').textContent,
          group: root.querySelector('[role="radiogroup"]').getAttribute('aria-label'),
          cards: cards.map((n) => [n.querySelector('.enhance-title').textContent, n.querySelector('.enhance-blurb').textContent]),
          marks: cards.map((n) => {
            const dot = getComputedStyle(n, '::after');
            return {
              border: border(getComputedStyle(n).borderTopColor),
              dot: dot.content === 'none' ? null : [dot.width, dot.height, dot.top, dot.right, dot.backgroundColor === c.fill],
            };
          }),
          radius: getComputedStyle(cards[0]).borderRadius,
          toggle: [toggle.textContent, toggle.getAttribute('aria-expanded'), getComputedStyle(toggle).height],
          body: document.getElementById('enhance-advanced').hidden,
        };
      }, colours);
      assert.deepEqual(layout.order, ['enhance-hint', 'notice error', 'seg enhance-modes', 'empty', 'enhance-toggle', 'enhance-advanced']);
      assert.equal(layout.hint, 'Optional rewrite on this PC, before the text is pasted.');
      assert.equal(layout.group, 'Enhance mode');
      assert.deepEqual(layout.cards, MODES.map((m) => [m.label, m.blurb]));
      assert.deepEqual(layout.marks, [
        { border: 'hairline', dot: null }, { border: 'hairline', dot: null },
        { border: 'accent', dot: ['8px', '8px', '16px', '16px', true] },
        { border: 'hairline', dot: null },
      ]);
      assert.deepEqual([layout.radius, layout.toggle, layout.body], ['14px', ['AdvancedShow', 'false', '40px'], true]);
      assert.deepEqual((await shown(page)).checked, ['email']);
      const look = theme === 'brindle' ? scheme : `${theme}-${scheme}`;
      await screenshot(page, `enhance-${look}`);

      await page.click('[aria-controls="enhance-advanced"]');
      const open = await page.evaluate(() => ({
        toggle: [document.querySelector('.enhance-toggle').textContent, document.querySelector('.enhance-toggle').getAttribute('aria-expanded')],
        fields: [...document.querySelectorAll('#enhance-advanced label')].map((l) => [l.textContent,
          document.getElementById(l.htmlFor).placeholder, getComputedStyle(document.getElementById(l.htmlFor)).height]),
      }));
      assert.deepEqual(open, {
        toggle: ['AdvancedHide', 'true'],
        fields: [['Endpoint', 'http://localhost:8080/v1', '36px'], ['Model', 'qwen2.5:7b', '36px']],
      });
      await screenshot(page, `enhance-advanced-${look}`);
      await page.close();
    }
  });

  test('Advanced opens and closes on each press and is closed again after leaving the page', async () => {
    const page = await openEnhance({}, { history_state: { result: { rows: [], wordsLine: '', savedLine: '' } } });
    const toggle = '[aria-controls="enhance-advanced"]';
    const state = () => page.evaluate(() => [document.getElementById('enhance-advanced').hidden,
      document.querySelector('.enhance-toggle-state').textContent]);
    await page.click(toggle);
    assert.deepEqual(await state(), [false, 'Hide']);
    await page.click(toggle);
    assert.deepEqual(await state(), [true, 'Show']);
    await page.click(toggle);
    await page.evaluate(() => { location.hash = '#home'; });
    await until(page, () => Boolean(document.querySelector('#page-host .home'))
      && ![...document.styleSheets].some((s) => s.href?.endsWith('/pages/enhance.css')));
    await page.evaluate(() => { location.hash = '#enhance'; });
    await until(page, () => Boolean(document.getElementById('enhance-advanced')));
    assert.deepEqual(await state(), [true, 'Show']);
    await page.close();
  });

  // What enhance_modes_list answers, then whether the notice shows.
  const ODD = [
    [{ error: 'enhance modes: internal error' }, "That didn't work. Try again. If it keeps failing, close and reopen Wordwhirl."],
    [{ result: null }, null],
    [{ result: { off: 'Off' } }, null],
    [{ result: [] }, null],
  ];
  test('no list of modes shows the empty state; a failure adds the notice and the fields still save', async () => {
    for (const [answer, notice] of ODD) {
      const page = await openEnhance({}, { enhance_modes_list: answer, config_set: saved({ enhance_endpoint: 'x' }) });
      let s = await shown(page);
      assert.deepEqual([s.empty, s.notice, s.checked], [EMPTY, notice, []], JSON.stringify(answer));
      assert.equal(await page.evaluate(() => document.querySelector('.enhance-modes').getClientRects().length), 0);
      await page.click('[aria-controls="enhance-advanced"]');
      await page.fill('#enhance-endpoint', 'x');
      await page.locator('#enhance-endpoint').blur();
      await saveCount(page, 1);
      assert.deepEqual(await patches(page), [{ enhance_endpoint: 'x' }]);
      if (notice) {
        assert.ok(!(await page.textContent('#page-host')).includes('internal error'), 'the raw text stays off the screen');
        await screenshot(page, 'enhance-empty-dark');
      }
      await page.close();
    }
  });

  test('a stored mode that no card carries checks none', async () => {
    const page = await openEnhance({ enhance_mode: 'poetry' });
    assert.deepEqual((await shown(page)).checked, []);
    await page.close();
  });
});

describe('choosing a mode', () => {
  test('a card saves its mode; a failed save checks the stored mode alone and the notice outlives a later success', async () => {
    const page = await openEnhance({}, { config_set: [saved({ enhance_mode: 'clean' }), CANT_WRITE, saved({ enhance_mode: 'prompt' })] });
    await page.click('.enhance-card:has(input[value="clean"])');
    await saveCount(page, 1);
    await until(page, () => true);
    assert.deepEqual((await shown(page)).checked, ['clean']);
    await page.click('.enhance-card:has(input[value="email"])');
    await until(page, (t) => document.querySelector('.enhance-page .notice').textContent === t, SAVE_FAILED);
    assert.deepEqual((await shown(page)).checked, ['clean'], 'back to the stored mode');
    await page.click('.enhance-card:has(input[value="prompt"])');
    await saveCount(page, 3);
    const s = await shown(page);
    assert.deepEqual([s.checked, s.notice], [['prompt'], SAVE_FAILED]);
    assert.deepEqual(await patches(page), [{ enhance_mode: 'clean' }, { enhance_mode: 'email' }, { enhance_mode: 'prompt' }]);
    await page.close();
  });

  // Two quick choices, clean then email, each answered as given, in order.
  const QUICK = [
    { answers: [CANT_WRITE, saved({ enhance_mode: 'email' })], checked: ['email'] },
    { answers: [saved({ enhance_mode: 'clean' }), CANT_WRITE], checked: ['clean'] },
    { answers: [CANT_WRITE, CANT_WRITE], checked: ['off'] },
  ];
  test('of two quick choices, a failure never undoes the newer one: the stored mode ends checked', async () => {
    for (const q of QUICK) {
      const page = await openEnhance({}, { config_set: { held: true } });
      await page.click('.enhance-card:has(input[value="clean"])');
      await page.click('.enhance-card:has(input[value="email"])');
      await saveCount(page, 1);
      await settle(page, 'config_set', q.answers[0]);
      await saveCount(page, 2);
      assert.deepEqual((await shown(page)).checked, ['email'], 'the newer choice shows while its save runs');
      await settle(page, 'config_set', q.answers[1]);
      await until(page, () => true);
      await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
      assert.deepEqual((await shown(page)).checked, q.checked, JSON.stringify(q.answers));
      assert.deepEqual(await patches(page), [{ enhance_mode: 'clean' }, { enhance_mode: 'email' }]);
      await page.close();
    }
  });
});

describe('advanced fields', () => {
  test('a field saves its untrimmed text on leaving it changed, and nothing when unchanged', async () => {
    const page = await openEnhance({ enhance_endpoint: 'http://127.0.0.1:11434/v1' }, {
      config_set: [saved({ enhance_endpoint: '   ' }), saved({ enhance_model: ' llama3 ' })],
    });
    await page.click('[aria-controls="enhance-advanced"]');
    assert.deepEqual((await shown(page)).fields, ['http://127.0.0.1:11434/v1', '']);
    await page.focus('#enhance-endpoint');
    await page.locator('#enhance-endpoint').blur();
    await page.fill('#enhance-model', 'x');
    await page.fill('#enhance-model', '');
    await page.locator('#enhance-model').blur();
    assert.deepEqual(await patches(page), [], 'nothing changed');
    await page.fill('#enhance-endpoint', '   ');
    await page.locator('#enhance-endpoint').blur();
    await page.fill('#enhance-model', ' llama3 ');
    await page.locator('#enhance-model').blur();
    await saveCount(page, 2);
    assert.deepEqual(await patches(page), [{ enhance_endpoint: '   ' }, { enhance_model: ' llama3 ' }]);
    await page.close();
  });

  test('a second change before the first answer is compared with the text sent: "a" then "" both save', async () => {
    const page = await openEnhance({}, { config_set: [saved({ enhance_endpoint: 'a' }), saved({ enhance_endpoint: '' })] });
    await page.click('[aria-controls="enhance-advanced"]');
    await page.evaluate(() => {
      const input = document.getElementById('enhance-endpoint');
      for (const text of ['a', '']) {
        input.focus();
        input.value = text;
        input.blur();
      }
    });
    await saveCount(page, 2);
    assert.deepEqual(await patches(page), [{ enhance_endpoint: 'a' }, { enhance_endpoint: '' }]);
    await page.close();
  });

  test('a failed field save brings the stored text back, unless the field holds newer text', async () => {
    const page = await openEnhance({ enhance_model: 'stored' }, { config_set: { held: true } });
    await page.click('[aria-controls="enhance-advanced"]');
    await page.fill('#enhance-model', 'first');
    await page.locator('#enhance-model').blur();
    await saveCount(page, 1);
    await settle(page, 'config_set', CANT_WRITE);
    await until(page, () => document.getElementById('enhance-model').value === 'stored');
    assert.equal((await shown(page)).notice, SAVE_FAILED);

    await page.fill('#enhance-model', 'second');
    await page.locator('#enhance-model').blur();
    await saveCount(page, 2);
    await page.fill('#enhance-model', 'typing on');
    await settle(page, 'config_set', CANT_WRITE);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.equal((await shown(page)).fields[1], 'typing on', 'the newer text stays');
    await page.locator('#enhance-model').blur();
    await saveCount(page, 3);
    assert.deepEqual(await patches(page), [{ enhance_model: 'first' }, { enhance_model: 'second' }, { enhance_model: 'typing on' }],
      'after a failure the field is compared with the stored text again');
    await page.close();
  });
});
