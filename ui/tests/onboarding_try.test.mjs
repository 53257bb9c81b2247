// The onboarding's last step, "Try it": the instruction for Hold and Toggle,
// the readiness from the window's one watch of the model on a paused clock,
// and the dictations it hears, each shown once in the box.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, calls, emit, configAnswer, DEFAULTS } from './harness.mjs';
import { openAt, until, listeners } from './page_helpers.mjs';
import { dialogState, EMPTY_HISTORY, overlayOpen, quietShell } from './page_stubs.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.stop(); });

const NOT_READY = { result: { hasEngine: false, gpuCompiled: true } };

// The dialog opened on a first run and walked to step 3.
async function openTryIt(settings = {}, engine = NOT_READY, options = {}) {
  const page = await openAt(suite, '#home', {
    config_get: configAnswer({ onboarded: false, ...settings }),
    history_state: EMPTY_HISTORY,
    engine_status: engine,
    gpu_name: { result: null },
    config_set: { result: { ...DEFAULTS, onboarded: true } },
  }, { ready: overlayOpen, prepare: quietShell, ...options });
  await page.click('.onb-actions .btn.primary');
  await page.click('.onb-actions .btn.primary');
  await until(page, () => window.__bridgeTest.calls.some((c) => c.cmd === 'engine_status'));
  return page;
}

const status = (page) => page.evaluate(() => document.querySelector('.onb-dialog [role="status"]').textContent);
const looks = async (page) => (await calls(page, 'engine_status')).length;

describe('Try it', () => {
  // Settings, then the instruction.
  const INSTRUCTIONS = [
    [{ toggle_mode: true, hotkey: 'f9' }, 'Click the box, tap F9, say a sentence, tap F9 again.'],
    [{ toggle_mode: false, hotkey: 'f12' }, 'Click the box, hold F12, say a sentence, then let go.'],
  ];
  test('the instruction names the hotkey for Hold and for Toggle', async () => {
    for (const [settings, line] of INSTRUCTIONS) {
      const page = await openTryIt(settings);
      assert.equal((await dialogState(page)).lines[1], line);
      await page.close();
    }
  });

  test('readiness comes from the window\'s one watch: a look a second, 120 at most, none of its own', async () => {
    const page = await openTryIt({}, NOT_READY, { clock: true });
    assert.equal(await looks(page), 1, 'the look at the window\'s start');
    await page.clock.runFor(1000);
    assert.equal(await looks(page), 2);
    await page.clock.runFor(118000);
    assert.equal(await looks(page), 120);
    await page.clock.runFor(30000);
    assert.deepEqual([await looks(page), await status(page)], [120, 'Getting speech ready...']);
    await page.close();
  });

  // engine_status answers in turn, then the status line and the number of polls.
  const OUTCOMES = [
    [[NOT_READY, { result: { hasEngine: false, error: 'The speech model download failed.' } }],
      'Speech could not start. You can still finish setup and check Settings.', 2],
    [[NOT_READY, NOT_READY, { result: { hasEngine: true, device: 'CPU', gpuCompiled: false } }],
      "Ready. Running on your processor. This copy of Wordwhirl can't use a graphics card.", 3],
    [[NOT_READY, { error: 'engine_status failed' }], 'Getting speech ready...', 2],
  ];
  test('an error, a loaded engine or a failed call ends the polls', async () => {
    for (const [answers, line, polls] of OUTCOMES) {
      const page = await openTryIt({}, answers, { clock: true });
      await page.clock.runFor(10000);
      assert.deepEqual([await status(page), await looks(page)], [line, polls], line);
      await page.close();
    }
  });

  const TYPED = { method: 'typist-text', label: 'typist.text()', ok: true, elapsed_ms: 40, chars: 19, error: null };
  const boxValue = (page) => page.evaluate(() => document.querySelector('.onb-dialog textarea').value);

  test('a dictation typed into the focused box shows there once, whenever its typing arrives', async () => {
    const page = await openTryIt({}, NOT_READY, { clock: true });
    assert.equal(await page.evaluate(() => document.activeElement.tagName), 'TEXTAREA');
    const ended = { held_ms: 2300, too_short: false, report: TYPED, text: 'Hello GitHub world.' };
    // The typing reaches the box before the end of the hold is told ...
    await page.keyboard.insertText('Hello GitHub world.');
    await emit(page, 'hold-ended', ended);
    assert.deepEqual([await boxValue(page), await status(page)], ['Hello GitHub world.', 'Heard: "Hello GitHub world."']);
    // ... or after it.
    await page.fill('.onb-dialog textarea', '');
    await emit(page, 'hold-ended', ended);
    await page.keyboard.insertText('Hello GitHub world.');
    assert.equal(await boxValue(page), 'Hello GitHub world.');
    await page.close();
  });

  // Where the focus was and what the insertion reported, then the box.
  const NOT_TYPED_HERE = [
    ['the focus on a button', TYPED, true],
    ['the typing failed', { ...TYPED, ok: false, error: 'typist.text failed: no display' }, false],
    ['the text went to the clipboard only', { ...TYPED, method: 'clipboard-only', label: 'clipboard only' }, false],
  ];
  test('a dictation typed elsewhere, or not typed, is put into the box', async () => {
    for (const [name, report, focusButton] of NOT_TYPED_HERE) {
      const page = await openTryIt({}, NOT_READY, { clock: true });
      if (focusButton) await page.focus('.onb-actions .btn.primary');
      await emit(page, 'hold-ended', { held_ms: 900, too_short: false, report, text: 'Send it.' });
      assert.equal(await boxValue(page), 'Send it.', name);
      await page.close();
    }
  });

  test('a dictation fills the box and is heard; a short hold says so; Back stops listening', async () => {
    const page = await openTryIt({}, NOT_READY, { clock: true });
    assert.equal(await listeners(page, 'hold-ended'), 1);
    // Each event, then the box and the status line after it.
    const EVENTS = [
      [{ held_ms: 140, too_short: true, report: null }, '', 'That was too short. Hold the key a little longer.'],
      [{ held_ms: 2300, too_short: false, report: null, text: 'Send the <b>notes</b> today.' },
        'Send the <b>notes</b> today.', 'Heard: "Send the <b>notes</b> today."'],
      [{ held_ms: 900, too_short: false, report: null }, 'Send the <b>notes</b> today.', 'Heard: "Send the <b>notes</b> today."'],
      [{ held_ms: 900, too_short: false, report: null, text: '' }, 'Send the <b>notes</b> today.', 'Heard: "Send the <b>notes</b> today."'],
    ];
    const seen = [];
    for (const [payload] of EVENTS) {
      await emit(page, 'hold-ended', payload);
      seen.push(await page.evaluate(() => [document.querySelector('.onb-dialog textarea').value,
        document.querySelector('.onb-dialog [role="status"]').textContent]));
    }
    assert.deepEqual(seen, EVENTS.map(([, box, line]) => [box, line]));
    assert.equal(await page.evaluate(() => document.querySelector('.onb-dialog b')), null, 'the text is text');

    await page.clock.runFor(1000);
    const polled = await looks(page);
    await page.click('button:text-is("Back")');
    await page.clock.runFor(5000);
    assert.deepEqual([await looks(page), await listeners(page, 'hold-ended'), (await calls(page, 'gpu_name')).length],
      [polled + 5, 0, 2], 'Back stops listening, asks for the graphics card again, and the one watch goes on');
    await page.close();
  });
});
