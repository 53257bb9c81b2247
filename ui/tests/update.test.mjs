// Updates in the main window: the quiet check after launch and the Updates
// card of the Settings page. Every test runs on a paused clock, so the launch
// check comes only when a test runs the clock on to it.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, openPage, calls, settle, configAnswer } from './harness.mjs';
import { openAt, until } from './page_helpers.mjs';
import { dialogState, found, offerScheduled, openHome, overlayOpen, STILL, watchModules } from './page_stubs.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.stop(); });

const homeDrawn = () => Boolean(document.querySelector('#page-host .home'));
const settingsDrawn = () => Boolean(document.querySelector('#page-host .settings'));

describe('launch check', () => {
  // update_check's answer, then whether a prompt opens and what the console gets.
  const ANSWERS = [
    [{ result: found() }, true, null],
    [{ result: { current: '0.3.1', available: null } }, false, null],
    [{ error: `Wordwhirl couldn't reach the update server. Check your internet connection and try again. ${STILL}` }, false,
      `warning: [wordwhirl] update check Wordwhirl couldn't reach the update server. Check your internet connection and try again. ${STILL}`],
  ];
  test('runs 4000 ms after boot and not before; only a found update shows anything', async () => {
    for (const [answer, prompts, warning] of ANSWERS) {
      const page = await openHome(suite, { update_check: answer });
      await offerScheduled(page);
      await page.clock.runFor(3999);
      assert.equal((await calls(page, 'update_check')).length, 0, 'not before 4000 ms');
      await page.clock.runFor(1);
      await until(page, () => window.__bridgeTest.calls.some((c) => c.cmd === 'update_check'));
      await page.evaluate(() => true);
      assert.deepEqual(await calls(page, 'update_check'), [{ cmd: 'update_check', args: {} }]);
      assert.equal(await page.evaluate(overlayOpen), prompts, JSON.stringify(answer));
      assert.deepEqual(page.consoleLines.filter((l) => l.includes('update check')), warning ? [warning] : []);
      await page.clock.runFor(60000);
      assert.equal((await calls(page, 'update_check')).length, 1, 'once per launch');
      await page.close();
    }
  });

  test('there is no launch check in the preview, nor on a first run', async () => {
    const preview = await openPage(suite.browser, `${suite.origin}/shell.html#home`,
      { clock: true, reducedMotion: 'reduce', prepare: watchModules });
    await until(preview, homeDrawn);
    await offerScheduled(preview);
    await preview.clock.runFor(10000);
    assert.equal(await preview.evaluate(overlayOpen), false);
    assert.deepEqual(preview.consoleLines.filter((l) => l.includes('update')), [], 'update_check was never asked');
    await preview.close();

    const first = await openHome(suite, { config_get: configAnswer({ onboarded: false }), update_check: { result: found() } });
    await until(first, overlayOpen);
    await first.clock.runFor(10000);
    assert.equal((await calls(first, 'update_check')).length, 0);
    assert.equal((await dialogState(first)).title, 'Pick your hotkey', 'the onboarding takes the first run');
    await first.close();
  });
});

describe('Updates card', () => {
  const card = (page) => page.evaluate(() => {
    const body = document.querySelector('section[aria-labelledby="settings-updates"] .stack');
    return [body.querySelector('p').textContent, body.querySelector('button').disabled, body.querySelector('[role="status"]').textContent];
  });
  function openCard(answers) {
    return openAt(suite, '#settings', {
      settings_state_get: { result: { configPath: '/home/u/config.json', micName: 'Default input' } }, ...answers,
    }, { clock: true, ready: settingsDrawn, prepare: watchModules });
  }

  // update_check's answer, then the card's lines and whether the prompt opened.
  const OUTCOMES = [
    [{ result: { current: '0.3.2', available: null } }, ["You're on Wordwhirl 0.3.2.", false, 'Wordwhirl is up to date.'], false],
    [{ result: found() }, ["You're on Wordwhirl 0.3.1.", false, 'Wordwhirl 0.4.0 is available.'], true],
    [{ error: `There is no update for this computer yet. ${STILL}` },
      ["You're on Wordwhirl 0.3.1.", false, `There is no update for this computer yet. ${STILL}`], false],
  ];
  test('Check for updates reports up to date, a found update with its prompt, or the failure sentence', async () => {
    for (const [answer, lines, prompts] of OUTCOMES) {
      const page = await openCard({ update_current: { result: '0.3.1' }, update_check: { held: true } });
      await until(page, () => document.querySelector('section[aria-labelledby="settings-updates"] p').textContent.includes('0.3.1'));
      await page.click('button:text-is("Check for updates")');
      assert.deepEqual(await card(page), ["You're on Wordwhirl 0.3.1.", true, 'Checking...']);
      await settle(page, 'update_check', answer);
      await until(page, () => !document.querySelector('section[aria-labelledby="settings-updates"] button').disabled);
      assert.deepEqual(await card(page), lines, JSON.stringify(answer));
      assert.equal(await page.evaluate(overlayOpen), prompts);
      await page.close();
    }
  });

  test('without a running version the card says so plainly', async () => {
    for (const current of [{ error: 'no version' }, { result: '' }]) {
      const page = await openCard({ update_current: current });
      await until(page, () => window.__bridgeTest.calls.some((c) => c.cmd === 'update_current'));
      await page.evaluate(() => true);
      assert.equal((await card(page))[0], "You're on Wordwhirl.");
      await page.close();
    }
  });

  test('the launch check and a Settings check both finding an update open one prompt', async () => {
    const page = await openCard({ update_current: { result: '0.3.1' }, update_check: { result: found() } });
    await offerScheduled(page);
    await page.click('button:text-is("Check for updates")');
    await until(page, overlayOpen);
    await page.clock.runFor(4000);
    await until(page, () => window.__bridgeTest.calls.filter((c) => c.cmd === 'update_check').length === 2);
    await page.evaluate(() => true);
    assert.equal((await dialogState(page)).overlays, 1);
    await page.click('button:text-is("Later")');
    assert.equal((await dialogState(page)).open, false);
    await page.close();
  });
});
