// The Settings page: its cards, the hotkey capture, the Hold/Toggle choice,
// the switches and the hide-after seconds.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, calls, screenshot } from './harness.mjs';
import { until } from './page_helpers.mjs';
import { soundCalls } from './page_stubs.mjs';
import { noticeShows, openAdvanced, openSettings, PATH, patches, saved, shown } from './settings_page.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.stop(); });

describe('layout', () => {
  test('nine cards in order, with their titles, texts and accessible names, in light and dark', async () => {
    for (const scheme of ['dark', 'light']) {
      const page = await openSettings(suite, { scheme });
      await until(page, () => document.querySelector('#settings-speech-model').closest('.card')
        .querySelector('[role="status"]').textContent !== '' && document.querySelector('.upd-version').textContent.includes('0.3.1')
        && document.querySelector('section[aria-labelledby="settings-microphone"] .stack > p').textContent !== '');
      const layout = await page.evaluate(() => {
        const root = document.querySelector('.settings');
        return {
          head: [...root.children].slice(0, 2).map((c) => [c.className, c.textContent, c.getAttribute('role')]),
          cards: [...root.children].slice(2).map((c) => [c.className, c.querySelector('.card-head')?.textContent ?? null]),
          texts: [...root.querySelectorAll('.card')].map((c) => [...c.querySelectorAll('p, .row > div > div, label')]
            .map((n) => n.textContent).filter((t) => t !== '')),
          privacyColour: getComputedStyle(root.querySelector('#settings-privacy').closest('.card').querySelector('.stack > p')).color
            === getComputedStyle(document.documentElement).getPropertyValue('--accent').trim().replace(/^#(..)(..)(..)$/,
              (_, r, g, b) => `rgb(${parseInt(r, 16)}, ${parseInt(g, 16)}, ${parseInt(b, 16)})`),
          advanced: [root.querySelector('#settings-advanced').hidden,
            root.querySelector('[aria-controls="settings-advanced"]').getAttribute('aria-expanded')],
        };
      });
      assert.deepEqual(layout.head, [['section-title', 'Settings', null], ['notice error', '', 'alert']]);
      assert.deepEqual(layout.cards, [
        ['card', 'Hotkey'], ['card', 'How the hotkey works'], ['card', 'Microphone'], ['card', 'Speech model'],
        ['card', null], ['card', 'Startup'], ['card', 'Privacy'], ['card', 'Updates'], ['card', 'AdvancedShow'],
      ]);
      assert.deepEqual(layout.texts, [
        ['Press a key...'],
        ['Hold to talk, or tap to start and tap to stop.', 'Hold', 'Toggle'],
        ['Default input', 'Wordwhirl listens to the microphone your system uses by default. To use a different one, '
          + "change it in your system's sound settings."],
        ['Parakeet v3, standard size (485 MB)', 'Turns your voice into text on this computer. It understands English and 24 other '
          + 'European languages, and works out which one you are speaking by itself.', 'Ready. Running on your graphics card.',
        'Run it on', 'Auto', 'Graphics card', 'Processor', "Auto uses your graphics card when it can, and your processor when it "
          + "can't. Changing this takes a few seconds while Wordwhirl restarts its listening."],
        ['Sound cues', 'Beep when recording starts, stops, or cancels.', 'Strip fillers',
          'Drop um, uh, and the other filler words.', 'Window sounds', 'Soft sounds in this window when a removal is '
          + 'confirmed or the speech model finishes loading. Saved on this computer.'],
        ['To start Wordwhirl when you sign in, put a desktop entry for it (a .desktop file) in your autostart folder. '
          + 'Wordwhirl never does this by itself.'],
        ['Everything stays on this computer.', 'Your voice is turned into text right here. Nothing is uploaded, there is no '
          + "account, and Wordwhirl doesn't track how you use it."],
        ["You're on Wordwhirl 0.3.1."],
        ['Show the idle dot', 'A small dot on screen that shows Wordwhirl is ready. It hides after the time below.',
          'Hide the dot after this many seconds (0 keeps it showing)', PATH],
      ]);
      assert.equal(layout.privacyColour, true, 'the privacy line is drawn in the accent');
      assert.deepEqual(layout.advanced, [true, 'false'], 'Advanced starts closed');

      const NAMES = [['button', 'Change'], ['radiogroup', 'Hotkey mode'], ['radio', 'Hold'], ['radio', 'Toggle'],
        ['radiogroup', 'Run speech on'], ['radio', 'Graphics card'], ['switch', 'Sound cues'], ['switch', 'Strip fillers'],
        ['switch', 'Window sounds'], ['button', 'Open autostart folder'], ['button', 'Check for updates'], ['button', 'Advanced']];
      for (const [role, name] of NAMES) {
        assert.equal(await page.getByRole(role, { name, exact: true }).count(), 1, `${role} "${name}"`);
      }
      const s = await shown(page);
      assert.deepEqual([s.key, s.mode, s.device, s.switches], ['F9', 'hold', 'auto',
        { 'Sound cues': 'true', 'Strip fillers': 'true', 'Window sounds': 'false', 'Show the idle dot': 'true' }]);
      await screenshot(page, `settings-${scheme}`);

      await openAdvanced(page);
      for (const [role, name] of [['switch', 'Show the idle dot'], ['spinbutton', 'Hide the dot after this many seconds (0 keeps it showing)'],
        ['button', 'Open the settings file']]) {
        assert.equal(await page.getByRole(role, { name, exact: true }).count(), 1, `${role} "${name}"`);
      }
      assert.equal(await page.inputValue('#settings-hide-after'), '8');
      await page.evaluate(() => document.getElementById('page').scrollTo(0, 10000));
      await screenshot(page, `settings-advanced-${scheme}`);
      await page.close();
    }
  });

  test('the machine state fills the microphone and the path; its failure shows the plain sentence', async () => {
    const page = await openSettings(suite, {}, {
      settings_state_get: { error: "could not read /home/u/.config/wordwhirl/config.json: expected ',' at line 3" },
    });
    await noticeShows(page, "Couldn't save. The settings file has a mistake in it. Open it from Settings, Advanced, fix it, then try again.");
    assert.equal(await page.evaluate(() => document.querySelector('#settings-microphone').closest('.card').querySelector('.stack > p').textContent), '');
    assert.ok(!(await page.textContent('#page-host')).includes('line 3'), 'the raw text stays off the screen');
    await page.close();
  });
});

describe('hotkey', () => {
  // One page, one capture after another: the key pressed, config_set's
  // answer, then the row and the notice.
  const RULE_4 = "That key can't be used here. Pick one of the F keys, F1 to F24.";
  const CAPTURES = [
    { press: 'F8', answer: saved({ hotkey: 'f8' }), patch: 'f8', key: 'F8', notice: null },
    { press: 'q', answer: { error: 'hotkey must be one of F1 to F24, not q' }, patch: 'q', key: 'F8', notice: RULE_4 },
    { press: 'F12', answer: { error: 'hotkey F12 is in use by another app (BadAccess: key already grabbed)' }, patch: 'f12',
      key: 'F8', notice: "F12 can't be used here, another app is using it. Pick another key." },
    { press: 'F2', answer: saved({ hotkey: 'f2' }), patch: 'f2', key: 'F2', notice: null },
  ];
  test('Change listens at once; the key pressed is saved, shown upper-cased, or refused with the old key kept', async () => {
    const page = await openSettings(suite, {}, { config_set: CAPTURES.map((c) => c.answer), hotkey_capture: { result: null } });
    const seen = [];
    for (const c of CAPTURES) {
      await page.click('button:text-is("Change")');
      const listening = await shown(page);
      assert.deepEqual([listening.change, listening.pressHint], ['Press a key', true], c.press);
      await page.keyboard.press(c.press);
      await until(page, (n) => window.__bridgeTest.calls.filter((x) => x.cmd === 'config_set').length === n, seen.length + 1);
      const s = await shown(page);
      seen.push([s.key, s.change, s.pressHint, s.notice]);
    }
    assert.deepEqual(seen, CAPTURES.map((c) => [c.key, 'Change', false, c.notice]));
    assert.deepEqual(await patches(page), CAPTURES.map((c) => ({ hotkey: c.patch })));
    assert.deepEqual((await calls(page, 'hotkey_capture')).map((c) => c.args.armed), CAPTURES.flatMap(() => [true, false]),
      'each capture pauses the global hotkey and releases it before saving');
    await page.close();
  });

  test('Esc stops listening and saves nothing; the hint stays and the key listens again when pressed', async () => {
    const page = await openSettings(suite, {}, { config_set: saved({ hotkey: 'f7' }), hotkey_capture: { result: null } });
    await page.click('button:text-is("Change")');
    await page.keyboard.press('Escape');
    let s = await shown(page);
    assert.deepEqual([s.key, s.change, s.pressHint, await patches(page)], ['F9', 'F9', true, []]);
    await page.click('section[aria-labelledby="settings-hotkey"] button');
    s = await shown(page);
    assert.deepEqual([s.change, s.pressHint], ['Press a key', true]);
    await page.keyboard.press('F7');
    await until(page, () => document.querySelector('.settings kbd.kbd').textContent === 'F7');
    s = await shown(page);
    assert.deepEqual([s.change, s.pressHint, await patches(page)], ['Change', false, [{ hotkey: 'f7' }]]);
    assert.deepEqual((await calls(page, 'hotkey_capture')).map((c) => c.args.armed), [true, false, true, false]);
    await page.close();
  });

  test('leaving the page while a capture listens releases the paused hotkey once', async () => {
    const page = await openSettings(suite, {}, { hotkey_capture: { result: null }, history_state: { result: { rows: [], wordsLine: '', savedLine: '' } } });
    await page.click('button:text-is("Change")');
    await page.evaluate(() => { location.hash = '#home'; });
    await until(page, () => Boolean(document.querySelector('#page-host .home')));
    await page.keyboard.press('F6');
    await new Promise((r) => setTimeout(r, 100));
    assert.deepEqual((await calls(page, 'hotkey_capture')).map((c) => c.args), [{ armed: true }, { armed: false }]);
    assert.deepEqual(await patches(page), [], 'a key pressed after leaving saves nothing');
    await page.close();
  });
});

describe('saving', () => {
  const SAVE_FAILED = "Couldn't save. Wordwhirl can't write to its settings file. Close it if it is open in another app, then try again.";
  const CANT_WRITE = { error: `could not save ${PATH}: Permission denied (os error 13)` };

  test('a switch whose save fails goes back to the stored value, on or off', async () => {
    const stored = { sound_cues: false, strip_fillers: true, hud_idle_visible: false };
    const page = await openSettings(suite, stored, { config_set: CANT_WRITE });
    await openAdvanced(page);
    const LABELS = { sound_cues: 'Sound cues', strip_fillers: 'Strip fillers', hud_idle_visible: 'Show the idle dot' };
    for (const [key, label] of Object.entries(LABELS)) {
      await page.click(`[role="switch"][aria-label="${label}"]`);
      await until(page, (n) => window.__bridgeTest.calls.filter((c) => c.cmd === 'config_set').length === n
        && document.querySelector('.settings .notice').textContent !== '', Object.keys(LABELS).indexOf(key) + 1);
      await until(page, ([l, v]) => document.querySelector(`[role="switch"][aria-label="${l}"]`).getAttribute('aria-checked') === v,
        [label, String(stored[key])]);
    }
    assert.deepEqual(await patches(page), [{ sound_cues: true }, { strip_fillers: false }, { hud_idle_visible: true }]);
    const s = await shown(page);
    assert.equal(s.notice, SAVE_FAILED);
    assert.deepEqual(s.switches, { 'Sound cues': 'false', 'Strip fillers': 'true', 'Window sounds': 'false', 'Show the idle dot': 'false' });
    await page.close();
  });

  // Quick presses of one switch within one task (stored: on); the saves run
  // in order, and the switch ends on what the settings file holds.
  const QUICK = [
    { answers: [CANT_WRITE, saved({ sound_cues: true })], after: 'true', notice: null },
    { answers: [saved({ sound_cues: false }), CANT_WRITE], after: 'false', notice: SAVE_FAILED },
    { answers: [CANT_WRITE, saved({ sound_cues: true }), saved({ sound_cues: false })], after: 'false', notice: null },
  ];
  test('quick presses of one switch end on the stored state, whichever save failed', async () => {
    for (const q of QUICK) {
      const page = await openSettings(suite, {}, { config_set: q.answers });
      await page.evaluate((n) => {
        const button = document.querySelector('[role="switch"][aria-label="Sound cues"]');
        for (let i = 0; i < n; i += 1) button.click();
      }, q.answers.length);
      await until(page, (n) => window.__bridgeTest.calls.filter((c) => c.cmd === 'config_set').length === n, q.answers.length);
      await page.evaluate(() => true);
      const s = await shown(page);
      assert.deepEqual([s.switches['Sound cues'], s.notice], [q.after, q.notice], JSON.stringify(q.answers));
      assert.deepEqual(await patches(page), q.answers.map((_, i) => ({ sound_cues: i % 2 === 1 })));
      await page.close();
    }
  });

  test('Window sounds is switched inside the press itself, is no setting and never flips back', async () => {
    const page = await openSettings(suite);
    const sounds = '[role="switch"][aria-label="Window sounds"]';
    await page.click(sounds);
    await page.click(sounds);
    await page.focus(sounds);
    await page.keyboard.press('Enter');
    assert.deepEqual(await soundCalls(page), [[true, 'click'], [false, 'click'], [true, 'keydown']]);
    assert.equal((await shown(page)).switches['Window sounds'], 'true');
    assert.deepEqual(await patches(page), []);
    await page.close();
  });

  test('Hold and Toggle save toggle_mode; a failed save leaves the choice as clicked', async () => {
    const page = await openSettings(suite, {}, { config_set: [CANT_WRITE, saved({ toggle_mode: false })] });
    await page.click('label:has(input[value="toggle"])');
    await noticeShows(page, SAVE_FAILED);
    assert.equal((await shown(page)).mode, 'toggle');
    await page.click('label:has(input[value="hold"])');
    await until(page, () => document.querySelector('.settings .notice').hidden);
    assert.equal((await shown(page)).mode, 'hold');
    assert.deepEqual(await patches(page), [{ toggle_mode: true }, { toggle_mode: false }]);
    await page.close();
  });

  // The field's text, then what is saved and what the notice says. Each
  // refusal reads differently from the one before it, so that the notice
  // shows that row's answer.
  const SECONDS = [
    ['0', 0, null],
    ['12', 12, null],
    ['', null, 'Type a whole number of seconds, like 8.'],
    ['8.5', 8, null],
    ['-3', null, 'Type 0 or more seconds.'],
    ['9'.repeat(25), null, 'Type a whole number of seconds, like 8.'],
  ];
  test('the hide-after seconds save a whole number of 0 or more, and nothing else', async () => {
    const page = await openSettings(suite, {}, { config_set: saved({}) });
    await openAdvanced(page);
    let saves = 0;
    for (const [text, patch, notice] of SECONDS) {
      await page.fill('#settings-hide-after', text);
      await page.dispatchEvent('#settings-hide-after', 'change');
      if (patch !== null) saves += 1;
      await until(page, ([n, t]) => window.__bridgeTest.calls.filter((c) => c.cmd === 'config_set').length === n
        && (t === null ? document.querySelector('.settings .notice').hidden
          : document.querySelector('.settings .notice').textContent === t), [saves, notice]);
      const all = await patches(page);
      assert.deepEqual(patch === null ? null : all.at(-1), patch === null ? null : { hud_idle_hide_s: patch }, JSON.stringify(text));
    }
    assert.equal((await patches(page)).length, 3);
    await page.close();
  });
});
