// The update prompt: what it offers, the release notes as plain text, its
// keys, and the install with its download progress and failure. The launch
// check opens it on a paused clock.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, calls, emit, settle, screenshot, configAnswer } from './harness.mjs';
import { until } from './page_helpers.mjs';
import { dialogState, found, NOTES, openPrompt, STILL } from './page_stubs.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.stop(); });

const MB = 1048576;

describe('prompt', () => {
  test('offers the version with the running one and the notes, focused on Update, in light and dark', async () => {
    for (const scheme of ['dark', 'light']) {
      const page = await openPrompt(suite, found(), { config_get: configAnswer({ onboarded: true, scheme }) });
      const d = await dialogState(page);
      assert.deepEqual(d, {
        open: true, overlays: 1, title: 'Wordwhirl 0.4.0 is available. Update now?', modal: 'true',
        lines: ["You're on Wordwhirl 0.3.1. Wordwhirl closes, updates, and opens again by itself.", NOTES, ''],
        buttons: ['Later', 'Update'], focus: 'Update', inert: ['skip', 'top', 'body-row'],
      });
      await screenshot(page, `update-prompt-${scheme}`);
      await page.close();
    }
  });

  // The found update, then the number of lines the prompt shows.
  const NOTE_CASES = [
    [{ version: '0.4.0', notes: '<img src="x" onerror="window.__ran = 1"><b>Bold</b> & more' }, 3],
    [{ version: '0.4.0', notes: '' }, 2],
    [{ version: '0.4.0', notes: null }, 2],
    [{ version: '0.4.0' }, 2],
  ];
  test('notes are plain text; empty or missing notes add no line', async () => {
    for (const [available, lines] of NOTE_CASES) {
      const { notes } = available;
      const page = await openPrompt(suite, { current: '0.3.1', available });
      const d = await dialogState(page);
      assert.equal(d.lines.length, lines, JSON.stringify(notes));
      if (notes) assert.equal(d.lines[1], notes);
      assert.equal(await page.evaluate(() => document.querySelector('.onb-dialog img, .onb-dialog b')), null);
      await page.clock.runFor(1000);
      assert.equal(await page.evaluate(() => window.__ran), undefined, 'nothing in the notes runs');
      await page.close();
    }
  });

  test('Tab and Shift+Tab cycle the two buttons; Later and Escape close and give the focus back', async () => {
    for (const closeWith of ['Later', 'Escape']) {
      const page = await openPrompt(suite);
      const focus = [];
      for (const key of ['Tab', 'Tab', 'Shift+Tab', 'Shift+Tab']) {
        await page.keyboard.press(key);
        focus.push((await dialogState(page)).focus);
      }
      assert.deepEqual(focus, ['Later', 'Update', 'Later', 'Update']);
      if (closeWith === 'Later') await page.click('button:text-is("Later")');
      else await page.keyboard.press('Escape');
      const d = await dialogState(page);
      assert.deepEqual([d.open, d.inert, d.focus], [false, [], 'BODY'], closeWith);
      assert.deepEqual(await calls(page, 'update_install'), []);
      await page.close();
    }
  });
});

describe('installing', () => {
  // update-progress payloads in turn, then the status line after each.
  const PROGRESS = [
    [{ got: Math.round(12.3 * MB), total: null }, 'Downloading, 12.3 MB'],
    [{ got: MB, total: 2 * MB }, 'Downloading, 1.0 of 2.0 MB'],
    [null, 'Downloading, 1.0 of 2.0 MB'],
    [{ got: 5 * MB + 1000, total: 0 }, 'Downloading, 5.0 MB'],
    [{ got: 2 * MB, total: 2 * MB }, 'Downloading, 2.0 of 2.0 MB'],
  ];
  test('Update downloads with progress, stays busy through Escape, and then installs', async () => {
    const page = await openPrompt(suite, found(), { update_install: { held: true } });
    await page.click('button:text-is("Update")');
    let d = await dialogState(page);
    assert.deepEqual([d.buttons, d.lines.at(-1)], [['(Later)', '(Update)'], 'Downloading...']);
    const seen = [];
    for (const [payload] of PROGRESS) {
      await emit(page, 'update-progress', payload);
      seen.push((await dialogState(page)).lines.at(-1));
    }
    assert.deepEqual(seen, PROGRESS.map(([, line]) => line));
    await page.keyboard.press('Escape');
    assert.equal((await dialogState(page)).open, true, 'Escape while installing does nothing');
    await settle(page, 'update_install', { result: null });
    await until(page, () => document.querySelector('.onb-dialog [role="status"]').textContent.startsWith('Installing'));
    await emit(page, 'update-progress', { got: MB, total: 2 * MB });
    await page.keyboard.press('Escape');
    d = await dialogState(page);
    assert.deepEqual([d.open, d.buttons, d.lines.at(-1)],
      [true, ['(Later)', '(Update)'], 'Installing. Wordwhirl will open again in a moment.']);
    assert.deepEqual(await calls(page, 'update_install'), [{ cmd: 'update_install', args: {} }]);
    await page.close();
  });

  const FAILURES = [
    [{ error: `The update didn't pass its security check, so it wasn't installed. ${STILL}` },
      `The update didn't pass its security check, so it wasn't installed. ${STILL}`, 'Close'],
    [{ errorMessage: 'No update is waiting. Check for updates first.' }, 'No update is waiting. Check for updates first.', 'Escape'],
  ];
  test('a failed install shows the title, the sentence and a focused Close; Close or Escape then closes', async () => {
    for (const [answer, sentence, closeWith] of FAILURES) {
      const page = await openPrompt(suite, found(), { update_install: { held: true } });
      await page.click('button:text-is("Update")');
      await emit(page, 'update-progress', { got: MB, total: 4 * MB });
      await settle(page, 'update_install', answer);
      await until(page, () => document.getElementById('upd-title').textContent === "The update didn't finish");
      await emit(page, 'update-progress', { got: 2 * MB, total: 4 * MB });
      const d = await dialogState(page);
      assert.deepEqual([d.lines.at(-1), d.buttons, d.focus], [sentence, ['Close'], 'Close'], closeWith);
      if (closeWith === 'Close') await page.click('button:text-is("Close")');
      else await page.keyboard.press('Escape');
      const closed = await dialogState(page);
      assert.deepEqual([closed.open, closed.inert], [false, []], closeWith);
      await page.close();
    }
  });
});

