// The Dictionary page: word fixes added, replaced and removed one whole
// `replacements` value at a time and kept in their order, the old word list
// that can only shrink (and is no list at all while it is the default one),
// the focus after each change, and failed saves.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, calls, screenshot, configAnswer, DEFAULTS } from './harness.mjs';
import { openAt, until } from './page_helpers.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.stop(); });

const drawn = () => Boolean(document.querySelector('#page-host .dict'));
const saved = (overrides) => ({ result: { ...DEFAULTS, onboarded: true, ...overrides } });

function openDictionary(settings = {}, answers = {}) {
  return openAt(suite, '#dictionary', { config_get: configAnswer({ onboarded: true, ...settings }), ...answers },
    { ready: drawn });
}

function shown(page) {
  return page.evaluate(() => {
    const visible = (n) => Boolean(n) && n.getClientRects().length > 0;
    const sections = [...document.querySelectorAll('.dict section')];
    const [fixes, words] = sections;
    return {
      titles: sections.filter(visible).map((s) => s.querySelector('.section-title').textContent.trim()),
      fixes: [...fixes.querySelectorAll('.row')].map((r) => [r.querySelector('.dict-pair').textContent,
        r.querySelector('button').getAttribute('aria-label')]),
      empty: visible(fixes.querySelector('.empty')) ? fixes.querySelector('.empty').textContent : null,
      words: visible(words) ? [...words.querySelectorAll('.chip')].map((c) => [c.firstChild.textContent,
        c.querySelector('button').textContent, c.querySelector('button').getAttribute('aria-label')]) : null,
      notice: visible(document.querySelector('.dict .notice')) ? document.querySelector('.dict .notice').textContent : null,
      inputs: [document.getElementById('dict-typed').value, document.getElementById('dict-meant').value],
      add: document.querySelector('.dict-add button').disabled,
      focus: document.activeElement.id || document.activeElement.getAttribute('aria-label'),
    };
  });
}

const patches = async (page) => (await calls(page, 'config_set')).map((c) => c.args.patch);

async function typePair(page, typed, meant) {
  await page.fill('#dict-typed', typed);
  await page.fill('#dict-meant', meant);
}

describe('layout', () => {
  test('the default settings show two fixes and no old word list, in light and dark', async () => {
    for (const scheme of ['dark', 'light']) {
      const page = await openDictionary({ scheme });
      const texts = await page.evaluate(() => ({
        intro: document.querySelector('.dict-intro').textContent,
        hints: [...document.querySelectorAll('.dict .hint')].map((h) => h.textContent),
        labels: [...document.querySelectorAll('.dict-add label')].map((l) => [l.textContent,
          document.getElementById(l.htmlFor).placeholder]),
        notice: [document.querySelector('.dict .notice').getAttribute('role'), document.querySelector('.dict .notice').hidden],
      }));
      assert.deepEqual(texts, {
        intro: 'When a word keeps coming out wrong, add what Wordwhirl types and what you meant. Wordwhirl fixes it every time after that.',
        hints: ["Capital letters don't matter, and only whole words are changed.",
          "Not used. These words were saved by an earlier version of Wordwhirl, and today's speech model ignores them. "
          + 'If one of them keeps coming out wrong, add it as a word fix above. You can remove them here.'],
        labels: [['Wordwhirl types', 'git hub'], ['You meant', 'GitHub']],
        notice: ['alert', true],
      });
      const s = await shown(page);
      assert.deepEqual([s.titles, s.fixes, s.empty, s.words, s.add], [
        ['Word fixes 2'],
        [['git hub  ->  GitHub', 'Remove the fix git hub to GitHub'], ['py torch  ->  PyTorch', 'Remove the fix py torch to PyTorch']],
        null,
        null,
        true,
      ]);
      await screenshot(page, `dictionary-${scheme}`);
      await page.close();
    }
  });

  const ODD = [
    { settings: { replacements: [], vocabulary: [] }, titles: ['Word fixes'] },
    { settings: { replacements: 'git hub', vocabulary: 'GitHub' }, titles: ['Word fixes'] },
    { settings: { replacements: null, vocabulary: ['solo'] }, titles: ['Word fixes', 'Old word list 1'] },
    { settings: { replacements: [['a'], 'b', ['c', 3]], vocabulary: ['PyTorch', 'GitHub'] },
      titles: ['Word fixes', 'Old word list 2'] },
  ];
  test('values of the wrong kind show as empty; no old words hide the whole section', async () => {
    for (const o of ODD) {
      const page = await openDictionary(o.settings);
      const s = await shown(page);
      assert.deepEqual([s.titles, s.fixes, s.empty], [o.titles, [],
        'No word fixes yetType what Wordwhirl wrote and what you meant, then press Add fix.'], JSON.stringify(o.settings));
      await screenshot(page, 'dictionary-empty-dark');
      await page.close();
    }
  });
});

describe('adding a fix', () => {
  const ADDS = [
    { typed: '  teh  ', meant: ' the ', patch: [['git hub', 'GitHub'], ['py torch', 'PyTorch'], ['teh', 'the']] },
    { typed: 'git hub', meant: 'Git Hub', patch: [['git hub', 'Git Hub'], ['py torch', 'PyTorch']] },
    { typed: 'Git Hub', meant: 'GitHub', patch: [['git hub', 'GitHub'], ['py torch', 'PyTorch'], ['Git Hub', 'GitHub']] },
    { typed: '4', meant: 'four', patch: [['git hub', 'GitHub'], ['py torch', 'PyTorch'], ['4', 'four']] },
  ];
  test('the whole new value is saved in order: trimmed, an existing phrase in its place, another case or a number at the end', async () => {
    for (const a of ADDS) {
      const page = await openDictionary({}, { config_set: saved({ replacements: a.patch }) });
      await typePair(page, a.typed, a.meant);
      await page.click('.dict-add button');
      await until(page, () => document.getElementById('dict-typed').value === '');
      assert.deepEqual(await patches(page), [{ replacements: a.patch }], a.typed);
      const s = await shown(page);
      assert.deepEqual([s.fixes.map(([pair]) => pair), s.inputs, s.add, s.focus, s.notice],
        [a.patch.map(([k, v]) => `${k}  ->  ${v}`), ['', ''], true, 'dict-typed', null], a.typed);
      await page.close();
    }
  });

  test('fixes are listed and kept in their order, a phrase that is a number included', async () => {
    const fixes = [['teh', 'the'], ['4', 'four'], ['10', 'ten'], ['git hub', 'GitHub']];
    const page = await openDictionary({ replacements: fixes }, {
      config_set: saved({ replacements: [['teh', 'the'], ['10', 'ten'], ['git hub', 'GitHub']] }),
    });
    assert.deepEqual((await shown(page)).fixes.map(([pair]) => pair), fixes.map(([k, v]) => `${k}  ->  ${v}`));
    await page.click('button[aria-label="Remove the fix 4 to four"]');
    await until(page, () => document.querySelectorAll('.dict-fixes .row').length === 3);
    assert.deepEqual(await patches(page), [{ replacements: [['teh', 'the'], ['10', 'ten'], ['git hub', 'GitHub']] }]);
    await screenshot(page, 'dictionary-fixes-in-order-dark');
    await page.close();
  });

  test('Add fix and Enter wait for both fields to hold more than blanks', async () => {
    const withTeh = [...DEFAULTS.replacements, ['teh', 'the']];
    const page = await openDictionary({}, { config_set: saved({ replacements: withTeh }) });
    const STEPS = [['teh', ''], ['teh', '   '], ['', 'the'], ['teh', 'the']];
    const states = [];
    for (const [typed, meant] of STEPS) {
      await typePair(page, typed, meant);
      states.push((await shown(page)).add);
    }
    assert.deepEqual(states, [true, true, true, false]);
    await page.fill('#dict-meant', '  ');
    await page.press('#dict-typed', 'Enter');
    await page.press('#dict-meant', 'Enter');
    assert.deepEqual(await patches(page), [], 'Enter beside a blank field saves nothing');
    await page.fill('#dict-meant', 'the');
    await page.press('#dict-meant', 'Enter');
    await until(page, () => document.querySelectorAll('.dict-fixes .row').length === 3);
    assert.deepEqual(await patches(page), [{ replacements: withTeh }]);
    await page.close();
  });
});

describe('removing', () => {
  test('removing a fix moves the focus to the row that moved up, then the last one, then the first field', async () => {
    const page = await openDictionary({ replacements: [['a', 'A'], ['b', 'B'], ['c', 'C']] }, {
      config_set: [saved({ replacements: [['b', 'B'], ['c', 'C']] }), saved({ replacements: [['b', 'B']] }), saved({ replacements: [] })],
    });
    const focusAfter = [];
    const STEPS = [['Remove the fix a to A', 2], ['Remove the fix c to C', 1], ['Remove the fix b to B', 0]];
    for (const [name, rowsLeft] of STEPS) {
      await page.click(`button[aria-label="${name}"]`);
      await until(page, (n) => document.querySelectorAll('.dict-fixes .row').length === n, rowsLeft);
      focusAfter.push((await shown(page)).focus);
    }
    assert.deepEqual(focusAfter, ['Remove the fix b to B', 'Remove the fix b to B', 'dict-typed']);
    assert.deepEqual(await patches(page), [{ replacements: [['b', 'B'], ['c', 'C']] }, { replacements: [['b', 'B']] },
      { replacements: [] }]);
    const s = await shown(page);
    assert.deepEqual([s.titles[0], s.empty], ['Word fixes',
      'No word fixes yetType what Wordwhirl wrote and what you meant, then press Add fix.']);
    await page.close();
  });

  test('removing an old word drops every copy of it; the last one hides the section', async () => {
    const page = await openDictionary({ vocabulary: ['GitHub', 'PyTorch', 'GitHub'] }, {
      config_set: [saved({ vocabulary: ['PyTorch'] }), saved({ vocabulary: [] })],
    });
    await page.click('button[aria-label="Remove GitHub"] >> nth=0');
    await until(page, () => document.querySelectorAll('.dict-words .chip').length === 1);
    assert.equal((await shown(page)).focus, 'Remove PyTorch');
    await page.click('button[aria-label="Remove PyTorch"]');
    await until(page, () => document.querySelectorAll('.dict-words .chip').length === 0);
    const s = await shown(page);
    assert.deepEqual([s.words, s.titles, s.focus], [null, ['Word fixes 2'], 'dict-typed']);
    assert.deepEqual(await patches(page), [{ vocabulary: ['PyTorch'] }, { vocabulary: [] }]);
    await page.close();
  });

  test('two removals in quick succession both stay removed', async () => {
    const page = await openDictionary({ replacements: { a: 'A', b: 'B', c: 'C' } }, {
      config_set: [saved({ replacements: [['b', 'B'], ['c', 'C']] }), saved({ replacements: [['c', 'C']] })],
    });
    await page.evaluate(() => {
      document.querySelector('button[aria-label="Remove the fix a to A"]').click();
      document.querySelector('button[aria-label="Remove the fix b to B"]').click();
    });
    await until(page, () => document.querySelectorAll('.dict-fixes .row').length === 1);
    assert.deepEqual(await patches(page), [{ replacements: [['b', 'B'], ['c', 'C']] }, { replacements: [['c', 'C']] }]);
    await page.close();
  });
});

describe('failures', () => {
  const SAVE_FAILED = "Couldn't save. Wordwhirl can't write to its settings file. Close it if it is open in another app, then try again.";

  test('a failed save keeps the fields and the lists and shows the sentence until a save succeeds', async () => {
    const page = await openDictionary({ vocabulary: ['GitHub', 'PyTorch', 'Wordwhirl'] }, {
      config_set: [{ error: 'could not save /home/u/config.json: Permission denied (os error 13)' },
        { errorMessage: "could not read /home/u/config.json: expected ',' at line 3" },
        saved({ vocabulary: ['PyTorch', 'Wordwhirl'] })],
    });
    await typePair(page, 'teh', 'the');
    await page.click('.dict-add button');
    await until(page, () => !document.querySelector('.dict .notice').hidden);
    let s = await shown(page);
    assert.deepEqual([s.notice, s.inputs, s.fixes.length, s.add], [SAVE_FAILED, ['teh', 'the'], 2, false]);
    assert.ok(!(await page.textContent('#page-host')).includes('Permission denied'), 'the raw text stays off the screen');

    await page.click('button[aria-label="Remove the fix git hub to GitHub"]');
    await until(page, () => document.querySelector('.dict .notice').textContent.includes('mistake'));
    s = await shown(page);
    assert.equal(s.fixes.length, 2, 'the fix stays listed');

    await page.click('button[aria-label="Remove GitHub"]');
    await until(page, () => document.querySelector('.dict .notice').hidden);
    s = await shown(page);
    assert.deepEqual([s.words, s.notice], [[['PyTorch', 'x', 'Remove PyTorch'], ['Wordwhirl', 'x', 'Remove Wordwhirl']], null]);
    await page.close();
  });
});
