// The Settings page: the device choice with the window's one watch of the
// speech model on a paused clock, the Open buttons and the Advanced
// disclosure.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, calls, emit, settle, DEFAULTS } from './harness.mjs';
import { until } from './page_helpers.mjs';
import { download, MB, NOT_READY, noticeShows, openAdvanced, openSettings, PATH, patches, saved, shown } from './settings_page.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.stop(); });

describe('speech model', () => {
  // What the native side tells every window after it saved `device`.
  const deviceChanged = (page, device) => emit(page, 'config-changed', { ...DEFAULTS, onboarded: true, device });

  test('a failed device save goes back to the stored choice; a saved one, once told, starts the looks again', async () => {
    const page = await openSettings(suite, { device: 'CUDA' }, {
      config_set: [{ error: "'device' must be the same type as its default (\"auto\")" }, saved({ device: 'cpu' })],
    });
    await until(page, () => window.__bridgeTest.calls.some((c) => c.cmd === 'engine_status'));
    assert.equal((await shown(page)).device, 'gpu', 'an older value shows as the graphics card');
    await page.click('label:has(input[name="settings-device"][value="cpu"])');
    await noticeShows(page, "Couldn't save that. Close and reopen Wordwhirl, then try again.");
    assert.equal((await shown(page)).device, 'gpu');
    assert.equal((await calls(page, 'engine_status')).length, 1);
    await page.click('label:has(input[name="settings-device"][value="cpu"])');
    await until(page, () => window.__bridgeTest.calls.filter((c) => c.cmd === 'config_set').length === 2);
    assert.equal((await calls(page, 'engine_status')).length, 1);
    await deviceChanged(page, 'cpu');
    await until(page, () => window.__bridgeTest.calls.filter((c) => c.cmd === 'engine_status').length === 2);
    const s = await shown(page);
    assert.deepEqual([s.device, s.notice], ['cpu', null]);
    assert.deepEqual(await patches(page), [{ device: 'cpu' }, { device: 'cpu' }]);
    await page.close();
  });

  // Runs the paused clock a second at a time and reads the status line after each.
  async function statusEverySecond(page, seconds) {
    const lines = [];
    for (let i = 0; i < seconds; i += 1) {
      await page.clock.runFor(1000);
      lines.push((await shown(page)).status);
    }
    return lines;
  }
  const looks = async (page) => (await calls(page, 'engine_status')).length;

  test('a download counts its megabytes every second for as long as it runs, then two minutes of getting ready', async () => {
    const growing = Array.from({ length: 70 }, (_, i) => download(i * 7 * MB + MB / 4, 490 * MB));
    const page = await openSettings(suite, {}, { engine_status: [...growing, NOT_READY] }, { clock: true });
    await until(page, () => document.querySelector('#settings-speech-model').closest('.card').querySelector('[role="status"]').textContent !== '');
    const lines = [(await shown(page)).status, ...await statusEverySecond(page, 69)];
    assert.deepEqual(lines, growing.map((_, i) => `Downloading, ${i * 7} of 490 MB. This happens once.`));
    assert.deepEqual(await statusEverySecond(page, 3), ['Getting ready...', 'Getting ready...', 'Getting ready...']);
    await page.clock.runFor(116000);
    assert.equal(await looks(page), 70 + 119, 'the 119th look after the download gives up');
    await page.clock.runFor(10000);
    assert.equal(await looks(page), 70 + 119, 'and ends the looks');
    assert.equal((await shown(page)).status, 'Getting ready...');
    await page.close();
  });

  test('a loaded engine without a device keeps looking; an error ends the watch; a device reads Ready', async () => {
    const SEQUENCES = [
      { answers: [{ result: { hasEngine: true, gpuCompiled: true } }, { result: { hasEngine: true, gpuCompiled: true } },
        { result: { hasEngine: false, error: 'The speech model is missing. Press Retry in the Wordwhirl window to download it.' } }],
      status: "The speech model didn't start. Open Home and press Retry.", looks: 3 },
      { answers: [NOT_READY, { result: { hasEngine: true, device: 'CPU (gpu unavailable)', gpuCompiled: true, model: 'Whisper (ggml-small.bin)' } }],
        status: "Ready. Running on your processor, because your graphics card didn't start.", looks: 2, model: 'Whisper (ggml-small.bin)' },
    ];
    for (const seq of SEQUENCES) {
      const page = await openSettings(suite, {}, { engine_status: seq.answers }, { clock: true });
      await until(page, () => window.__bridgeTest.calls.some((c) => c.cmd === 'engine_status'));
      await page.clock.runFor(1000);
      await page.clock.runFor(1000);
      await page.clock.runFor(10000);
      const s = await shown(page);
      assert.deepEqual([s.status, await looks(page), s.model], [seq.status, seq.looks, seq.model ?? 'Parakeet v3'], seq.status);
      await page.close();
    }
  });

  test('two quick device changes leave one look a second, even when the first look answers last', async () => {
    const page = await openSettings(suite, {}, {
      engine_status: [NOT_READY, { held: true }, NOT_READY], config_set: [saved({ device: 'gpu' }), saved({ device: 'cpu' })],
    }, { clock: true });
    await until(page, () => window.__bridgeTest.calls.some((c) => c.cmd === 'engine_status'));
    await page.evaluate(() => {
      document.querySelector('input[name="settings-device"][value="gpu"]').click();
      document.querySelector('input[name="settings-device"][value="cpu"]').click();
    });
    await until(page, () => window.__bridgeTest.calls.filter((c) => c.cmd === 'config_set').length === 2);
    await deviceChanged(page, 'gpu');
    await deviceChanged(page, 'cpu');
    await until(page, () => window.__bridgeTest.calls.filter((c) => c.cmd === 'engine_status').length === 3);
    await settle(page, 'engine_status', NOT_READY);
    const counts = [];
    for (let i = 0; i < 4; i += 1) {
      await page.clock.runFor(1000);
      counts.push(await looks(page));
    }
    assert.deepEqual(counts, [4, 5, 6, 7]);
    assert.deepEqual(await patches(page), [{ device: 'gpu' }, { device: 'cpu' }]);
    await page.close();
  });

  test('the page has no looks of its own: visits come and go, the window looks once a second', async () => {
    const page = await openSettings(suite, {}, { engine_status: NOT_READY, history_state: { result: { rows: [], wordsLine: '', savedLine: '' } } },
      { clock: true });
    await until(page, () => window.__bridgeTest.calls.some((c) => c.cmd === 'engine_status'));
    await page.clock.runFor(1000);
    for (const [hash, drawnPage] of [['#home', '.home'], ['#settings', '.settings'], ['#home', '.home']]) {
      await page.evaluate((h) => { location.hash = h; }, hash);
      await until(page, (s) => Boolean(document.querySelector(`#page-host ${s}`)), drawnPage);
    }
    const before = await looks(page);
    await page.clock.runFor(5000);
    assert.deepEqual([before, await looks(page)], [2, 7]);
    await page.close();
  });
});

describe('commands and Advanced', () => {
  const OPEN_FAILED = "Couldn't open that. Check it still exists, then try again.";
  const BUTTONS = [
    ['Open the settings file', 'config_file_open', `could not open ${PATH}: No such file or directory (os error 2)`],
  ];
  test('a failing Open button shows the plain sentence; a working one changes nothing on the page', async () => {
    for (const [label, command, error] of BUTTONS) {
      const page = await openSettings(suite, {}, { [command]: [{ result: null }, { error }] });
      await openAdvanced(page);
      await page.click(`button:text-is("${label}")`);
      await until(page, (c) => window.__bridgeTest.calls.some((x) => x.cmd === c), command);
      await new Promise((r) => setTimeout(r, 50));
      assert.equal((await shown(page)).notice, null, label);
      await page.click(`button:text-is("${label}")`);
      await noticeShows(page, OPEN_FAILED);
      assert.ok(!(await page.textContent('#page-host')).includes('os error'), 'the raw text stays off the screen');
      await page.close();
    }
  });

  test('Open autostart folder answers in its own card: where the folder is when nothing opened it', async () => {
    const page = await openSettings(suite, {}, { startup_folder_open: [
      { error: 'could not open /home/u/.config/autostart: no program opened it (xdg-open ended with status 3)' },
      { error: 'could not open /home/u/.config/autostart: No such file or directory (os error 2)' },
      { result: null },
    ] });
    const cardNotice = () => page.evaluate(() => {
      const notice = document.querySelector('#settings-startup').closest('.card').querySelector('.notice');
      return notice.hidden ? null : notice.textContent;
    });
    const press = async (count) => {
      await page.click('button:text-is("Open autostart folder")');
      await until(page, (n) => window.__bridgeTest.calls.filter((c) => c.cmd === 'startup_folder_open').length === n, count);
      await new Promise((r) => setTimeout(r, 50));
    };
    await press(1);
    assert.equal(await cardNotice(), 'Nothing opened your autostart folder. Open /home/u/.config/autostart in your file '
      + 'manager and put the desktop entry there.');
    await press(2);
    assert.equal(await cardNotice(), OPEN_FAILED);
    await press(3);
    assert.equal(await cardNotice(), null);
    assert.equal((await shown(page)).notice, null, 'the page notice stays for the other cards');
    await page.close();
  });

  test('Advanced opens and closes with its button and is closed again on every visit', async () => {
    const page = await openSettings(suite, {}, { history_state: { result: { rows: [], wordsLine: '', savedLine: '' } } });
    const advanced = () => page.evaluate(() => {
      const button = document.querySelector('[aria-controls="settings-advanced"]');
      return [document.getElementById('settings-advanced').hidden, button.getAttribute('aria-expanded'),
        button.querySelector('.hint').textContent];
    });
    const seen = [await advanced()];
    await openAdvanced(page);
    seen.push(await advanced());
    await openAdvanced(page);
    seen.push(await advanced());
    await openAdvanced(page);
    await page.evaluate(() => { location.hash = '#home'; });
    await until(page, () => Boolean(document.querySelector('#page-host .home')));
    await page.evaluate(() => { location.hash = '#settings'; });
    await until(page, () => Boolean(document.querySelector('#page-host .settings')));
    seen.push(await advanced());
    assert.deepEqual(seen, [[true, 'false', 'Show'], [false, 'true', 'Hide'], [true, 'false', 'Show'], [true, 'false', 'Show']]);
    await page.close();
  });
});
