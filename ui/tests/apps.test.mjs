// The Apps page: profiles listed with their choices, the current app added
// with the global settings, choices and removals saved as the whole
// `app_profiles` one after another, and every failure's message. Holds run
// on a paused clock.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, calls, settle, screenshot, configAnswer, DEFAULTS } from './harness.mjs';
import { openAt, until, tokenColour, ENHANCE_MODES, CANT_WRITE, SAVE_FAILED } from './page_helpers.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.stop(); });

const MODES = ENHANCE_MODES;
const LABELS = { 'code.exe': 'VS Code', 'slack.exe': 'Slack', 'obsidian.exe': 'Obsidian' };
const PROFILES = {
  'code.exe': { autotype: true, enhance_mode: 'prompt' },
  'notepad.exe': { autotype: false },
  'obsidian.exe': {},
};
const saved = (profiles) => ({ result: { ...DEFAULTS, onboarded: true, app_profiles: profiles } });
const MODES_FAILED = 'Wordwhirl could not list its enhance modes. Paste choices still work.';

// Drawn once labels and modes have answered and the style sheet applies.
const drawn = () => Boolean(document.querySelector('#page-host .apps-page'))
  && [...document.styleSheets].some((s) => s.href?.endsWith('/pages/apps.css'))
  && ['apps_labels', 'enhance_modes_list'].every((c) => window.__bridgeTest.calls.some((x) => x.cmd === c));

async function openApps(settings = {}, answers = {}) {
  const page = await openAt(suite, '#apps', {
    config_get: configAnswer({ onboarded: true, app_profiles: PROFILES, ...settings }),
    apps_labels: { result: LABELS },
    enhance_modes_list: { result: MODES },
    ...answers,
  }, { ready: drawn, clock: true });
  await settled(page);
  return page;
}

// Lets every answer already given reach the page: the stand-in answers in
// microtasks, which have all run before the page takes the next task.
const settled = (page) => page.evaluate(() => true);

function shown(page) {
  return page.evaluate(() => {
    const visible = (n) => Boolean(n) && n.getClientRects().length > 0;
    const q = (s) => document.querySelector(s);
    const checked = (row, kind) => {
      const input = row.querySelector(`input[data-kind="${kind}"]:checked`);
      return input ? input.closest('label').textContent : null;
    };
    return {
      rows: [...document.querySelectorAll('.apps-row')].map((row) => [row.querySelector('.apps-name').textContent,
        checked(row, 'paste'), checked(row, 'mode')]),
      modes: [...(q('.apps-row [aria-label^="Enhance mode"]')?.querySelectorAll('label') ?? [])].map((l) => l.textContent),
      count: visible(q('.apps-count')) ? q('.apps-count').textContent : null,
      empty: visible(q('.apps-page .empty')) ? q('.apps-page .empty').textContent : null,
      notice: visible(q('.apps-page .notice')) ? q('.apps-page .notice').textContent : null,
      buttons: [...document.querySelectorAll('.apps-row .hold')].map((b) => [b.querySelector('.hold-label').textContent,
        [...b.classList].filter((c) => c.startsWith('is-')).join(' ')]),
    };
  });
}

const patches = async (page) => (await calls(page, 'config_set')).map((c) => c.args.patch);
const saveCount = (page, n) => until(page, (k) => window.__bridgeTest.calls.filter((c) => c.cmd === 'config_set').length === k, n);
// Clicked in the page: the paused clock holds the animation frames that
// Playwright's own clicks wait for.
const choose = (page, exe, label) => page.evaluate(([e, l]) => [...document.querySelectorAll('.apps-row')]
  .find((r) => r.dataset.exe === e).querySelectorAll('label').values().find((n) => n.textContent === l).click(), [exe, label]);

async function holdRemove(page, exe, ms) {
  const box = await page.locator(`button[aria-label="Hold to remove ${exe}"]`).boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.clock.runFor(ms);
  await page.mouse.up();
  await settled(page);
}

describe('layout', () => {
  test('intro, add button, count and one card per profile with its choices, in light and dark', async () => {
    for (const scheme of ['dark', 'light']) {
      const page = await openApps({ scheme });
      const layout = await page.evaluate(() => {
        const root = document.querySelector('.apps-page');
        return {
          order: [...root.children].map((c) => c.className),
          intro: root.querySelector('.apps-intro').textContent,
          add: root.querySelector('.apps-add').textContent,
          gap: getComputedStyle(root).gap,
          live: root.querySelector('.apps-count').getAttribute('aria-live'),
          groups: [...root.querySelectorAll('.apps-row [role="radiogroup"]')].map((g) => g.getAttribute('aria-label')),
          hints: [...root.querySelectorAll('.apps-row .hold')].map((b) => [b.getAttribute('aria-label'), b.title]),
        };
      });
      assert.deepEqual(layout, {
        order: ['apps-intro', 'notice error', 'btn primary apps-add', 'empty', 'count apps-count', 'list apps-list'],
        intro: 'Each program can paste and enhance its own way. Programs are listed by file name, like notepad.exe.',
        add: 'Add current app',
        gap: '16px',
        live: 'polite',
        groups: ['Paste mode for code.exe', 'Enhance mode for code.exe', 'Paste mode for notepad.exe',
          'Enhance mode for notepad.exe', 'Paste mode for obsidian.exe', 'Enhance mode for obsidian.exe'],
        hints: [['Hold to remove code.exe', 'Press and hold'], ['Hold to remove notepad.exe', 'Press and hold'],
          ['Hold to remove obsidian.exe', 'Press and hold']],
      });
      const s = await shown(page);
      assert.deepEqual(s, {
        rows: [['VS Code', 'Auto-paste', 'AI prompt'], ['notepad.exe', 'Clipboard only', 'Off'], ['Obsidian', 'Auto-paste', 'Off']],
        modes: ['Off', 'Clean up', 'Email', 'AI prompt'],
        count: '3 apps',
        empty: null,
        notice: null,
        buttons: [['Hold to remove', ''], ['Hold to remove', ''], ['Hold to remove', '']],
      });
      await screenshot(page, `apps-${scheme}`);
      await page.close();
    }
  });

  // Odd stored values, then the rows they show.
  const ODD = [
    [{ 'a.exe': 'paste' }, [['a.exe', 'Auto-paste', 'Off']]],
    [{ 'a.exe': { autotype: 0, enhance_mode: 7 } }, [['a.exe', 'Auto-paste', 'Off']]],
    [{ 'a.exe': { enhance_mode: 'poetry' } }, [['a.exe', 'Auto-paste', null]]],
    [['a.exe'], []],
  ];
  test('missing or odd fields show Auto-paste and Off; an unknown mode checks nothing', async () => {
    for (const [profiles, rows] of ODD) {
      const page = await openApps({ app_profiles: profiles });
      assert.deepEqual((await shown(page)).rows, rows, JSON.stringify(profiles));
      await page.close();
    }
  });

  test('without profiles the empty state shows and the count hides; failed lists leave file names and Off alone', async () => {
    const page = await openApps({ app_profiles: {} }, { apps_labels: { error: 'boom' }, enhance_modes_list: { error: 'boom' } });
    let s = await shown(page);
    assert.deepEqual([s.empty, s.count, s.rows, s.notice], ['No app profiles yetAdd an app to give it its own paste and enhance choices.',
      null, [], MODES_FAILED]);
    await screenshot(page, 'apps-empty-dark');
    await page.close();

    for (const modes of [{ error: 'boom' }, { result: [] }, { result: null }]) {
      const other = await openApps({}, { apps_labels: { error: 'boom' }, enhance_modes_list: modes });
      s = await shown(other);
      assert.deepEqual([s.rows.map((r) => r[0]), s.modes, s.notice],
        [['code.exe', 'notepad.exe', 'obsidian.exe'], ['Off'], 'error' in modes ? MODES_FAILED : null], JSON.stringify(modes));
      await other.close();
    }
  });
});

describe('adding the current app', () => {
  test('the program in front is added at the end with the global paste and enhance settings', async () => {
    const after = { ...PROFILES, 'notepad++.exe': { autotype: false, enhance_mode: 'email' } };
    const page = await openApps({ autotype: false, enhance_mode: 'email' }, {
      apps_foreground_exe: { result: { exe: 'notepad++.exe' } }, config_set: saved(after),
    });
    await page.click('.apps-add');
    await saveCount(page, 1);
    await settled(page);
    const [patch] = await patches(page);
    assert.deepEqual(patch, { app_profiles: after });
    assert.deepEqual(Object.keys(patch.app_profiles), Object.keys(after), 'key order');
    const s = await shown(page);
    assert.deepEqual([s.rows.at(-1), s.count], [['notepad++.exe', 'Clipboard only', 'Email'], '4 apps']);
    await page.close();
  });

  test('global settings at their defaults give Auto-paste and Off', async () => {
    const page = await openApps({ app_profiles: {}, autotype: true, enhance_mode: 7 }, {
      apps_foreground_exe: { result: { exe: 'gedit' } }, config_set: saved({ gedit: { autotype: true, enhance_mode: 'off' } }),
    });
    await page.click('.apps-add');
    await saveCount(page, 1);
    await settled(page);
    assert.deepEqual(await patches(page), [{ app_profiles: { gedit: { autotype: true, enhance_mode: 'off' } } }]);
    assert.deepEqual((await shown(page)).count, '1 app');
    await page.close();
  });

  // What apps_foreground_exe answers, then what the notice says.
  const REFUSED = [
    [{ error: 'no foreground window' }, "Couldn't see which program you were using. Try again."],
    [{ result: { exe: null } }, "Couldn't see the foreground app."],
    [{ result: { exe: '' } }, "Couldn't see the foreground app."],
    [{ result: null }, "Couldn't see the foreground app."],
    [{ result: { exe: 'code.exe' } }, 'code.exe is already listed.'],
  ];
  test('no program seen, or one already listed, says so and saves nothing; the next press clears it', async () => {
    const page = await openApps({}, { apps_foreground_exe: [...REFUSED.map(([a]) => a), { pending: true }] });
    for (const [answer, notice] of REFUSED) {
      await page.click('.apps-add');
      await until(page, (t) => document.querySelector('.apps-page .notice').textContent === t, notice);
      assert.equal((await shown(page)).notice, notice, JSON.stringify(answer));
    }
    await page.click('.apps-add');
    assert.equal((await shown(page)).notice, null);
    assert.deepEqual(await patches(page), []);
    await page.close();
  });

  test('two quick presses for one program add it once: the second checks the settings the first save left', async () => {
    const after = { ...PROFILES, 'gedit': { autotype: true, enhance_mode: 'off' } };
    const page = await openApps({}, { apps_foreground_exe: { result: { exe: 'gedit' } }, config_set: { held: true } });
    await page.click('.apps-add');
    await page.click('.apps-add');
    await saveCount(page, 1);
    await settle(page, 'config_set', saved(after));
    await until(page, () => document.querySelector('.apps-page .notice').textContent === 'gedit is already listed.');
    assert.deepEqual(await patches(page), [{ app_profiles: after }]);
    assert.equal((await shown(page)).count, '4 apps');
    await page.close();
  });
});

describe('choices', () => {
  test('a paste or mode choice saves the whole object with that profile changed and the rest kept', async () => {
    const first = { ...PROFILES, 'code.exe': { autotype: false, enhance_mode: 'prompt' } };
    const second = { ...first, 'obsidian.exe': { enhance_mode: 'clean' } };
    const page = await openApps({ app_profiles: { ...PROFILES, 'code.exe': { ...PROFILES['code.exe'] } } },
      { config_set: [saved(first), saved(second)] });
    await choose(page, 'code.exe', 'Clipboard only');
    await saveCount(page, 1);
    await choose(page, 'obsidian.exe', 'Clean up');
    await saveCount(page, 2);
    await settled(page);
    assert.deepEqual(await patches(page), [{ app_profiles: first }, { app_profiles: second }]);
    assert.deepEqual((await shown(page)).rows, [['VS Code', 'Clipboard only', 'AI prompt'], ['notepad.exe', 'Clipboard only', 'Off'],
      ['Obsidian', 'Auto-paste', 'Clean up']]);
    await page.close();
  });

  // Two choices before any answer: in one row, and in two rows.
  const QUICK = [
    { name: 'one row', steps: [['code.exe', 'Clipboard only'], ['code.exe', 'Email']],
      last: { ...PROFILES, 'code.exe': { autotype: false, enhance_mode: 'email' } } },
    { name: 'two rows', steps: [['code.exe', 'Clipboard only'], ['notepad.exe', 'Auto-paste']],
      last: { ...PROFILES, 'code.exe': { autotype: false, enhance_mode: 'prompt' }, 'notepad.exe': { autotype: true } } },
  ];
  test('two quick choices both reach the last patch', async () => {
    for (const q of QUICK) {
      const page = await openApps({}, { config_set: { held: true } });
      for (const [exe, label] of q.steps) await choose(page, exe, label);
      await saveCount(page, 1);
      const [first] = await patches(page);
      await settle(page, 'config_set', saved(first.app_profiles));
      await saveCount(page, 2);
      const last = (await patches(page))[1];
      assert.deepEqual(last, { app_profiles: q.last }, q.name);
      await settle(page, 'config_set', saved(last.app_profiles));
      await settled(page);
      const s = await shown(page);
      assert.deepEqual(s.rows.map((r) => r.slice(1)), Object.values(q.last).map((p) => [p.autotype === false ? 'Clipboard only' : 'Auto-paste',
        MODES.find((m) => m.modeId === (p.enhance_mode ?? 'off')).label]), q.name);
      await page.close();
    }
  });

  test('a failed save shows the sentence and keeps the choices as the user left them', async () => {
    const page = await openApps({}, { config_set: CANT_WRITE });
    await choose(page, 'notepad.exe', 'Auto-paste');
    await until(page, (t) => document.querySelector('.apps-page .notice').textContent === t, SAVE_FAILED);
    assert.deepEqual((await shown(page)).rows[1], ['notepad.exe', 'Auto-paste', 'Off'], 'not redrawn from the stored settings');
    assert.ok(!(await page.textContent('#page-host')).includes('Permission denied'), 'the raw text stays off the screen');
    await page.close();
  });
});

describe('removing', () => {
  test('a 1.0 s hold removes nothing; 1.8 s removes the program; the last removal shows the empty state', async () => {
    const page = await openApps({ app_profiles: { 'code.exe': {}, 'gedit': {} } }, {
      config_set: [saved({ gedit: {} }), saved({})],
    });
    await holdRemove(page, 'code.exe', 1000);
    assert.deepEqual(await patches(page), []);
    assert.deepEqual((await shown(page)).buttons[0], ['Hold to remove', '']);
    await holdRemove(page, 'code.exe', 1850);
    await saveCount(page, 1);
    await until(page, () => document.querySelectorAll('.apps-row').length === 1);
    assert.deepEqual([(await shown(page)).rows, (await shown(page)).count], [[['gedit', 'Auto-paste', 'Off']], '1 app']);
    await holdRemove(page, 'gedit', 1850);
    await until(page, () => document.querySelectorAll('.apps-row').length === 0);
    const s = await shown(page);
    assert.deepEqual([s.empty, s.count], ['No app profiles yetAdd an app to give it its own paste and enhance choices.', null]);
    assert.deepEqual(await patches(page), [{ app_profiles: { gedit: {} } }, { app_profiles: {} }]);
    await page.close();
  });

  test('a removal whose save fails shows the sentence and gets a ready button that can be held again', async () => {
    const page = await openApps({}, { config_set: [CANT_WRITE, saved({ 'code.exe': PROFILES['code.exe'], 'obsidian.exe': {} })] });
    await holdRemove(page, 'notepad.exe', 1850);
    await until(page, (t) => document.querySelector('.apps-page .notice').textContent === t, SAVE_FAILED);
    let s = await shown(page);
    assert.deepEqual([s.rows.length, s.buttons[1]], [3, ['Hold to remove', '']], 'a fresh button in place of the confirmed one');
    await holdRemove(page, 'notepad.exe', 1850);
    await until(page, () => document.querySelectorAll('.apps-row').length === 2);
    s = await shown(page);
    assert.deepEqual(s.rows.map((r) => r[0]), ['VS Code', 'Obsidian']);
    assert.deepEqual((await patches(page)).length, 2);
    await page.close();
  });

  test('a choice made on a row removed meanwhile does not bring the program back', async () => {
    const page = await openApps({ app_profiles: { 'code.exe': {}, 'gedit': {} } }, { config_set: { held: true } });
    await holdRemove(page, 'gedit', 1850);
    await choose(page, 'gedit', 'Clipboard only');
    await saveCount(page, 1);
    await settle(page, 'config_set', saved({ 'code.exe': {} }));
    await until(page, () => document.querySelectorAll('.apps-row').length === 1);
    assert.deepEqual(await patches(page), [{ app_profiles: { 'code.exe': {} } }]);
    await page.close();
  });
});
