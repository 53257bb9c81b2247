// The first-run dialog: when it opens, its three steps, the hotkey capture
// and the device choice inside it, and how it finishes.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, calls, screenshot, configAnswer, DEFAULTS } from './harness.mjs';
import { openAt, until } from './page_helpers.mjs';
import { dialogState, EMPTY_HISTORY, moduleRan, overlayOpen, quietShell, watchModules } from './page_stubs.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.stop(); });

const HINT = 'Click the key, then press the one you want. Esc cancels.';
const DEVICE_HINT = 'The graphics card is faster. The processor works on every computer, just slower on long dictation. '
  + "Auto tries the graphics card first and switches by itself if it can't.";
const saved = (overrides) => ({ result: { ...DEFAULTS, ...overrides } });
const homeDrawn = () => Boolean(document.querySelector('#page-host .home'));

// The shell on a first run; resolves once the dialog is open (`open` false:
// once the shell has run the onboarding module).
async function openFirstRun(settings = {}, answers = {}, { open = true, ...options } = {}) {
  const page = await openAt(suite, '#home', {
    config_get: configAnswer({ onboarded: false, ...settings }),
    history_state: EMPTY_HISTORY,
    engine_status: { result: { hasEngine: true, device: 'Vulkan0', gpuCompiled: true } },
    gpu_name: { result: 'NVIDIA GeForce RTX 3060' },
    config_set: saved({ onboarded: true }),
    hotkey_capture: { result: null },
    ...answers,
  }, {
    ready: homeDrawn,
    prepare: async (p) => {
      await quietShell(p);
      watchModules(p);
    },
    ...options,
  });
  if (open) await until(page, overlayOpen);
  else await moduleRan(page, 'onboarding.js');
  return page;
}

const patches = async (page) => (await calls(page, 'config_set')).map((c) => c.args.patch);
const primary = (page) => page.click('.onb-actions .btn.primary');
const lineShows = (page, index, text) => until(page, ([i, t]) =>
  document.querySelectorAll('.onb-dialog p')[i]?.textContent === t, [index, text]);

describe('opening', () => {
  test('a first run opens step 1; Next and Back walk the three steps, in light and dark', async () => {
    for (const scheme of ['dark', 'light']) {
      const page = await openFirstRun({ scheme });
      const steps = [await dialogState(page)];
      await screenshot(page, `onboarding-1-${scheme}`);
      await primary(page);
      await lineShows(page, 2, 'Found: NVIDIA GeForce RTX 3060');
      steps.push(await dialogState(page));
      await screenshot(page, `onboarding-2-${scheme}`);
      await primary(page);
      await lineShows(page, 2, 'Ready. Running on your graphics card.');
      steps.push(await dialogState(page));
      await screenshot(page, `onboarding-3-${scheme}`);
      await page.click('button:text-is("Back")');
      steps.push((await dialogState(page)).title);
      const behind = ['skip', 'top', 'body-row'];
      assert.deepEqual(steps, [
        { open: true, overlays: 1, title: 'Pick your hotkey', modal: 'true', focus: 'F9', inert: behind,
          lines: ['Step 1 of 3', 'Hold this key anywhere to talk. Let go and the words appear where your cursor is.',
            `${HINT} The default is F9.`],
          buttons: ['F9', 'Skip setup', 'Next'] },
        { open: true, overlays: 1, title: 'Choose how Wordwhirl listens', modal: 'true', focus: 'auto', inert: behind,
          lines: ['Step 2 of 3', 'Wordwhirl can turn speech into text on your graphics card or on your processor.',
            'Found: NVIDIA GeForce RTX 3060', DEVICE_HINT],
          buttons: ['Skip setup', 'Back', 'Next'] },
        { open: true, overlays: 1, title: 'Try it', modal: 'true', focus: 'Test dictation result', inert: behind,
          lines: ['Step 3 of 3', 'Click the box, hold F9, say a sentence, then let go.', 'Ready. Running on your graphics card.'],
          buttons: ['Skip setup', 'Back', 'Done'] },
        'Choose how Wordwhirl listens',
      ]);
      const box = await page.evaluate(() => {
        document.querySelector('.onb-actions .btn.primary').click();
        const t = document.querySelector('.onb-dialog textarea');
        return [t.rows, t.placeholder, t.getBoundingClientRect().height > 50];
      });
      assert.deepEqual(box, [3, 'Your words show up here.', true]);
      assert.deepEqual(await patches(page), [], 'walking the steps stores nothing');
      await page.close();
    }
  });

  const NO_DIALOG = [
    ['onboarded', { config_get: configAnswer({ onboarded: true }) }, false],
    ['a settings file that cannot be read', {
      config_get: { error: "/home/u/.config/wordwhirl/config.json is not valid JSON: expected value at line 1 column 1" },
    }, true],
  ];
  test('no dialog once onboarded, or when the settings could not be read', async () => {
    for (const [what, answers, banner] of NO_DIALOG) {
      const page = await openFirstRun({}, answers, { open: false });
      assert.equal(await page.evaluate(overlayOpen), false, what);
      assert.equal(await page.evaluate(() => !document.getElementById('banner').hidden), banner, what);
      assert.deepEqual(await patches(page), [], what);
      await page.close();
    }
  });

  test('outside the desktop application the entry opens nothing; the hint names a default only when there is one', async () => {
    const page = await openFirstRun({}, { config_get: configAnswer({ onboarded: true }) }, { open: false });
    const result = await page.evaluate(async () => {
      const { maybeOnboard, hotkeyHint } = await import('./onboarding.js');
      maybeOnboard({ config: { onboarded: false, hotkey: 'f9' }, defaults: { hotkey: 'f9' } }, false);
      return {
        open: Boolean(document.querySelector('.onb-overlay')),
        hints: [{ hotkey: 'f10' }, { hotkey: '' }, {}, undefined].map(hotkeyHint),
      };
    });
    assert.deepEqual(result, { open: false, hints: [`${HINT} The default is F10.`, HINT, HINT, HINT] });
    await page.close();
  });

  test('without a hotkey in the settings or the defaults the capture shows no key and the hint no default', async () => {
    const { defaults, config } = configAnswer().result;
    const page = await openFirstRun({}, {
      config_get: { result: { path: '/home/u/config.json', exists: true, config: { ...config, hotkey: '', onboarded: false },
        defaults: { ...defaults, hotkey: '' } } },
    });
    const d = await dialogState(page);
    assert.deepEqual([d.buttons[0], d.lines[2]], ['', HINT]);
    await page.close();
  });
});

describe('steps 1 and 2', () => {
  const RULE_4 = "That key can't be used here. Pick one of the F keys, F1 to F24.";
  test('a captured key is saved at once; a refused one puts the old key back; Esc only cancels the capture', async () => {
    const page = await openFirstRun({}, {
      config_set: [saved({ hotkey: 'f8' }), { error: 'hotkey must be one of F1 to F24, not q' }],
    });
    const capture = '.onb-dialog .onb-focus';
    await page.click(capture);
    await page.keyboard.press('F8');
    await lineShows(page, 2, 'Hotkey set to F8. It works right away.');
    assert.equal((await dialogState(page)).buttons[0], 'F8');
    await page.click(capture);
    await page.keyboard.press('q');
    await lineShows(page, 2, RULE_4);
    assert.equal((await dialogState(page)).buttons[0], 'F8');
    await page.click(capture);
    await page.keyboard.press('Escape');
    const d = await dialogState(page);
    assert.deepEqual([d.open, d.buttons[0]], [true, 'F8'], 'Escape while listening leaves the dialog open');
    assert.deepEqual(await patches(page), [{ hotkey: 'f8' }, { hotkey: 'q' }]);
    assert.deepEqual((await calls(page, 'hotkey_capture')).map((c) => c.args.armed), [true, false, true, false, true, false]);
    await page.close();
  });

  // gpu_name's answer each time step 2 opens, then its line.
  const GPU = [
    [{ result: 'Intel(R) UHD Graphics 620 <b>rev 7</b>' }, 'Found: Intel(R) UHD Graphics 620 <b>rev 7</b>'],
    [{ result: null }, 'No graphics card found. Wordwhirl will use the processor.'],
    [{ error: 'gpu_name failed' }, ''],
  ];
  test('step 2 names the graphics card each time it opens, and a failed device save says why', async () => {
    const page = await openFirstRun({ device: 'gpu' }, {
      gpu_name: GPU.map(([answer]) => answer),
      config_set: { error: 'could not save /home/u/config.json: Read-only file system (os error 30)' },
    });
    const lines = [];
    for (const [, line] of GPU) {
      await primary(page);
      await until(page, (n) => window.__bridgeTest.calls.filter((c) => c.cmd === 'gpu_name').length === n, lines.length + 1);
      await page.evaluate(() => true);
      lines.push((await dialogState(page)).lines[2]);
      await page.click('button:text-is("Back")');
    }
    assert.deepEqual(lines, GPU.map(([, line]) => line));
    assert.equal(await page.evaluate(() => document.querySelector('.onb-dialog b')), null, 'the name is text');

    await primary(page);
    assert.equal((await dialogState(page)).focus, 'gpu', 'the focus starts on the checked choice');
    await page.click('.onb-dialog label:has(input[value="cpu"])');
    await lineShows(page, 2, "Couldn't save. Wordwhirl can't write to its settings file. Close it if it is open in another app, then try again.");
    assert.equal(await page.evaluate(() => document.querySelector('.onb-dialog input:checked').value), 'cpu', 'the choice stays as clicked');
    assert.deepEqual(await patches(page), [{ device: 'cpu' }]);

    const focus = [];
    for (const key of ['Tab', 'Tab', 'Tab', 'Tab', 'Shift+Tab']) {
      await page.keyboard.press(key);
      focus.push((await dialogState(page)).focus);
    }
    assert.deepEqual(focus, ['Skip setup', 'Back', 'Next', 'cpu', 'Next'], 'Tab cycles inside the dialog, one stop for the choice');
    await page.close();
  });
});

describe('finishing', () => {
  // How the user finishes, on which step, and config_set's answer.
  const FINISHES = [
    ['Skip setup', 0, saved({ onboarded: true })],
    ['Escape', 1, saved({ onboarded: true })],
    ['Done', 2, saved({ onboarded: true })],
    ['Skip setup', 1, { error: 'could not save /home/u/config.json: No space left on device (os error 28)' }],
  ];
  test('Skip setup, Escape and Done store onboarded once, close the dialog and leave nothing inert', async () => {
    for (const [how, step, answer] of FINISHES) {
      const page = await openFirstRun({}, { config_set: answer });
      for (let i = 0; i < step; i += 1) await primary(page);
      if (how === 'Escape') await page.keyboard.press('Escape');
      else await page.click(`.onb-dialog button:text-is("${how}")`);
      await until(page, (n) => window.__bridgeTest.calls.filter((c) => c.cmd === 'config_set').length === n, 1);
      await page.keyboard.press('Escape');
      await page.evaluate(() => true);
      const d = await dialogState(page);
      assert.deepEqual([d.open, d.inert, d.focus, await patches(page)], [false, [], 'BODY', [{ onboarded: true }]], `${how} on step ${step + 1}`);
      assert.equal(await page.evaluate(() => document.querySelector('.notice:not([hidden])')), null, 'a failed store is silent');
      await page.close();
    }
  });
});
