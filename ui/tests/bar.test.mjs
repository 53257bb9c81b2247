// The heads-up bar: its phases, its level meter and its appearance, driven
// through a stand-in bridge exactly as the native side drives it.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, openPage, calls, emit, frames, screenshot, configAnswer } from './harness.mjs';
import { tokenColour } from './page_helpers.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.stop(); });

const BAR_VIEW = { width: 280, height: 44 };
const WEIGHTS = [0.45, 0.7, 0.92, 1.0, 0.8, 0.62, 0.88, 0.5];

async function openBar({ answers = { config_get: configAnswer() }, query = '', ...options } = {}) {
  const page = await openPage(suite.browser, `${suite.origin}/bar.html${query}`,
    { answers, viewport: BAR_VIEW, reducedMotion: 'reduce', ...options });
  await page.waitForFunction(() => window.__bridgeTest.listenerCount('bar-level') > 0);
  return page;
}

// What the page shows, read back from the document.
function readBar(page) {
  return page.evaluate(() => {
    const pill = document.getElementById('bar-pill');
    const q = (s) => pill.querySelector(s);
    const opacity = (s) => Number(getComputedStyle(q(s)).opacity);
    const label = q('.bar-label');
    return {
      phase: pill.dataset.phase,
      label: label.textContent,
      pillWidth: pill.style.width,
      slotWidth: q('.bar-label-slot').style.width,
      slotVisible: opacity('.bar-label-slot') === 1,
      waveWidth: getComputedStyle(q('.bar-wave')).width,
      dot: opacity('.bar-dot') === 1,
      spinner: opacity('.bar-spinner') === 1,
      spinnerTurning: getComputedStyle(q('.bar-spinner')).animationPlayState === 'running',
      check: opacity('.bar-check') === 1,
      dotColor: getComputedStyle(q('.bar-dot')).backgroundColor,
      labelColor: getComputedStyle(label).color,
      labelBox: label.getBoundingClientRect().width,
      labelFull: label.scrollWidth,
      ellipsis: getComputedStyle(label).textOverflow,
    };
  });
}


async function showPhase(page, payload) {
  await emit(page, 'bar-phase', payload);
  await frames(page);
  await page.evaluate(() => Promise.all(document.getAnimations()
    .filter((a) => a instanceof CSSTransition).map((a) => a.finished.catch(() => {}))));
  return readBar(page);
}

describe('phases', () => {
  const PHASES = [
    // phase, text sent, label shown, marks shown, wave width, label colour token
    { phase: 'idle', text: null, label: '', marks: ['dot'], wave: '0px', dotToken: '--idle', slot: false },
    { phase: 'recording', text: null, label: 'Listening', marks: ['dot'], wave: '61px', dotToken: '--recording', labelToken: '--recording', slot: true },
    { phase: 'transcribing', text: '', label: 'Cleaning that up...', marks: ['spinner'], wave: '0px', labelToken: '--text', slot: true },
    { phase: 'done', text: 'Pasted 3 words', label: 'Pasted 3 words', marks: ['check'], wave: '0px', labelToken: '--text', slot: true },
    { phase: 'done', text: null, label: 'Done', marks: ['check'], wave: '0px', labelToken: '--text', slot: true },
    { phase: 'error', text: null, label: "Didn't catch that. Try again", marks: ['dot'], wave: '0px', dotToken: '--error', labelToken: '--text', slot: true },
    { phase: 'error', text: 'F9 is in use by another app', label: 'F9 is in use by another app', marks: ['dot'], wave: '0px', dotToken: '--error', labelToken: '--text', slot: true },
  ];

  test('each phase shows its mark, label, meter and colours', async () => {
    const page = await openBar();
    for (const row of PHASES) {
      const shown = await showPhase(page, { phase: row.phase, text: row.text });
      const name = `${row.phase}/${JSON.stringify(row.text)}`;
      assert.equal(shown.phase, row.phase, name);
      assert.equal(shown.label, row.label, name);
      assert.deepEqual(['dot', 'spinner', 'check'].filter((m) => shown[m]), row.marks, name);
      assert.equal(shown.spinnerTurning, row.phase === 'transcribing', name);
      assert.equal(shown.waveWidth, row.wave, name);
      assert.equal(shown.slotVisible, row.slot, name);
      if (row.dotToken) assert.equal(shown.dotColor, await tokenColour(page, row.dotToken), name);
      if (row.labelToken) assert.equal(shown.labelColor, await tokenColour(page, row.labelToken), name);
    }
    await page.close();
  });

  test('the pill is sized from the label, within its limits', async () => {
    const page = await openBar();
    const long = 'This dictation was long enough that its text cannot fit in the bar at all';
    const cases = [
      { payload: { phase: 'idle', text: 'ignored while idle' }, width: () => 36, slot: () => 0 },
      { payload: { phase: 'done', text: 'Ok' }, width: () => 88 },
      { payload: { phase: 'error', text: long }, width: () => 44 + 200 + 8, slot: () => 208, cut: true },
      { payload: { phase: 'recording', text: long }, width: () => 280, cut: true },
      { payload: { phase: 'recording', text: 'Hi' }, width: (s) => Math.max(88, 44 + 61 + s.labelFull + 8) },
      { payload: { phase: 'transcribing', text: null }, width: (s) => 44 + s.labelFull + 8 },
    ];
    for (const c of cases) {
      const s = await showPhase(page, c.payload);
      const name = JSON.stringify(c.payload);
      assert.equal(s.pillWidth, `${c.width(s)}px`, name);
      if (c.slot) assert.equal(s.slotWidth, `${c.slot(s)}px`, name);
      if (c.cut) {
        assert.ok(s.labelFull > 200, name);
        assert.equal(s.labelBox, 200, name);
        assert.equal(s.ellipsis, 'ellipsis', name);
      }
    }
    const centre = await page.evaluate(() => {
      const box = document.getElementById('bar-pill').getBoundingClientRect();
      return [box.left + box.width / 2, box.top + box.height / 2, box.height];
    });
    assert.deepEqual(centre, [140, 22, 44], 'the pill stays centred in the 280 x 44 window');
    const idle = await showPhase(page, { phase: 'idle', text: 'hidden words' });
    assert.equal(idle.label, 'hidden words');
    assert.equal(idle.slotVisible, false);
    await page.close();
  });

  // Every line the native side says about a failure (app/src/main/bar_line.cpp).
  const FAILURE_LINES = [
    'No microphone found', 'The microphone stopped', 'The microphone failed', 'The download was damaged',
    "Couldn't download the model", 'The download stopped', "Couldn't save the model", 'The model file is missing',
    'Place the model file', "The model didn't start", 'The model is still loading', 'Model download at 100%',
    'Speech to text failed', 'Nothing heard', 'Text left on the clipboard', "Couldn't use the clipboard",
    "Couldn't paste the text", "Couldn't type the text", 'Dictation failed', 'F24 is in use by another app',
  ];
  test('every failure line fits the bar whole, in light and dark', async () => {
    for (const scheme of ['dark', 'light']) {
      const page = await openBar({ answers: { config_get: configAnswer({ scheme }) } });
      await page.waitForFunction((s) => document.documentElement.dataset.scheme === s, scheme);
      for (const text of FAILURE_LINES) {
        const s = await showPhase(page, { phase: 'error', text });
        assert.equal(s.label, text);
        assert.ok(s.labelFull <= 200, `${text}: ${s.labelFull} px`);
        assert.ok(s.labelFull <= Math.ceil(s.labelBox), `${text} is not cut`);
        if (text === "Couldn't download the model") await screenshot(page, `bar-error-long-line-${scheme}`);
      }
      await page.close();
    }
  });

  test('payloads that name no phase change nothing', async () => {
    const page = await openBar();
    const before = await showPhase(page, { phase: 'done', text: 'Kept' });
    for (const payload of [{ phase: 'Recording' }, { phase: 'IDLE' }, { phase: 'paused', text: 'x' }, { phase: '' },
      { phase: null }, { phase: 3 }, {}, null, undefined, 'recording']) {
      const after = await showPhase(page, payload);
      assert.deepEqual(after, before, JSON.stringify(payload));
    }
    await page.close();
  });

  test('the page invokes nothing but config_get', async () => {
    const page = await openBar();
    await showPhase(page, { phase: 'recording', text: null });
    await emit(page, 'bar-level', { level: 0.5 });
    await showPhase(page, { phase: 'done', text: 'x' });
    assert.deepEqual((await calls(page)).map((c) => c.cmd), ['config_get']);
    await page.close();
  });
});

describe('level meter', () => {
  // The meter's math written out plainly: eight smoothed levels, one per bar.
  function expectedHeights(levels) {
    const shown = WEIGHTS.map(() => 0);
    for (const raw of levels) {
      const n = Number(raw);
      const v = Number.isNaN(n) ? 0 : Math.min(1, Math.max(0, n));
      for (let i = 0; i < 8; i += 1) shown[i] = shown[i] * 0.55 + v * WEIGHTS[i] * 0.45;
    }
    return shown.map((a) => Math.max(3, 3 + Math.min(1, Math.max(0, a)) * 16));
  }

  const CASES = [
    { name: 'one loud level after silence', levels: [1] },
    { name: 'above one counts as one', levels: [7.5] },
    { name: 'below zero counts as zero', levels: [-2] },
    { name: 'text that is no number counts as zero', levels: [0.8, 'loud'] },
    { name: 'a missing level counts as zero', levels: [0.8, undefined] },
    { name: 'numbers sent as text are read', levels: ['0.5'] },
    { name: 'a steady full level settles at the weights', levels: Array(40).fill(1) },
    { name: 'a mixed run', levels: [0.2, 0.9, 0.4, 0, 1, 0.65] },
  ];

  // Heights are compared within 0.001 px: style values keep about six digits.
  test('bar heights follow the smoothed, weighted level', async () => {
    const page = await openBar();
    await showPhase(page, { phase: 'recording', text: null });
    for (const c of CASES) {
      await page.reload();
      await page.waitForFunction(() => window.__bridgeTest.listenerCount('bar-level') > 0);
      for (const level of c.levels) {
        await emit(page, 'bar-level', level === undefined ? {} : { level });
      }
      const heights = await page.evaluate(() =>
        [...document.querySelectorAll('.bar-bar')].map((b) => parseFloat(b.style.height)));
      const expected = expectedHeights(c.levels);
      heights.forEach((h, i) => assert.ok(Math.abs(h - expected[i]) < 1e-3, `${c.name}: bar ${i} is ${h}, not ${expected[i]}`));
    }
    await page.close();
  });

  test('a steady full level reaches 19 px on the heaviest bar', async () => {
    const page = await openBar();
    for (let i = 0; i < 40; i += 1) await emit(page, 'bar-level', { level: 1 });
    const heights = await page.evaluate(() =>
      [...document.querySelectorAll('.bar-bar')].map((b) => parseFloat(b.style.height)));
    const near = [10.2, 14.2, 17.7, 19, 15.8, 12.9, 17.1, 11];
    heights.forEach((h, i) => assert.ok(Math.abs(h - near[i]) < 0.05, `bar ${i}: ${h}`));
    await page.close();
  });

  test('levels between recordings are kept, and an event without payload is harmless', async () => {
    const page = await openBar();
    await showPhase(page, { phase: 'recording', text: null });
    await emit(page, 'bar-level', { level: 1 });
    await showPhase(page, { phase: 'idle', text: null });
    await emit(page, 'bar-level', null);
    await showPhase(page, { phase: 'recording', text: null });
    const heights = await page.evaluate(() =>
      [...document.querySelectorAll('.bar-bar')].map((b) => parseFloat(b.style.height)));
    const expected = expectedHeights([1, 0]);
    heights.forEach((h, i) => assert.ok(Math.abs(h - expected[i]) < 1e-3, `bar ${i}`));
    await page.close();
  });
});

describe('appearance', () => {
  const attrs = (page) => page.evaluate(() => [document.documentElement.dataset.theme, document.documentElement.dataset.scheme]);

  test('settings from config_get and config-changed pick theme and scheme', async () => {
    const page = await openBar({ answers: { config_get: configAnswer({ theme: 'linear-precision', scheme: 'light' }) } });
    await page.waitForFunction(() => document.documentElement.dataset.scheme === 'light');
    assert.deepEqual(await attrs(page), ['linear-precision', 'light']);
    const cases = [
      [{ theme: 'brindle', scheme: 'dark' }, ['brindle', 'dark']],
      [{ theme: 'Linear-Precision', scheme: 'light' }, ['brindle', 'light']],
      [{ theme: 'linear-precision', scheme: 'system' }, ['linear-precision', 'dark']],
      [{ scheme: 'sepia' }, ['brindle', 'dark']],
    ];
    for (const [payload, expected] of cases) {
      await emit(page, 'config-changed', payload);
      assert.deepEqual(await attrs(page), expected, JSON.stringify(payload));
    }
    await page.close();
  });

  test('scheme "system" follows the operating system without a reload', async () => {
    const page = await openBar({ answers: { config_get: configAnswer({ scheme: 'system' }) }, colorScheme: 'light' });
    await page.waitForFunction(() => document.documentElement.dataset.scheme === 'light');
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.waitForFunction(() => document.documentElement.dataset.scheme === 'dark');
    await page.emulateMedia({ colorScheme: 'light' });
    await page.waitForFunction(() => document.documentElement.dataset.scheme === 'light');
    await page.close();
  });

  test('a failed config_get keeps the query string choice', async () => {
    const page = await openBar({ answers: { config_get: { error: 'could not read /x: denied' } },
      query: '?theme=linear-precision&scheme=light' });
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.deepEqual(await attrs(page), ['linear-precision', 'light']);
    await page.close();
  });
});

describe('outside the application', () => {
  test('the preview cycles through the five phases', async () => {
    const page = await openPage(suite.browser, `${suite.origin}/bar.html`, { viewport: BAR_VIEW, clock: true });
    const seen = [];
    for (const ms of [1400, 2600, 1400, 2200, 1800, 1400]) {
      seen.push(await page.evaluate(() => [document.getElementById('bar-pill').dataset.phase,
        document.getElementById('bar-label').textContent]));
      await page.clock.runFor(ms);
    }
    assert.deepEqual(seen, [['idle', ''], ['recording', 'Listening'], ['transcribing', 'Cleaning that up...'],
      ['done', 'Pasted 12 words'], ['error', 'Something went wrong'], ['idle', '']]);
    await page.close();
  });

  test('a phase in the query string stays, and recording moves the meter', async () => {
    const page = await openPage(suite.browser, `${suite.origin}/bar.html?phase=recording&text=Hello`,
      { viewport: BAR_VIEW, clock: true });
    await page.clock.runFor(10000);
    const state = await page.evaluate(() => ({
      phase: document.getElementById('bar-pill').dataset.phase,
      label: document.getElementById('bar-label').textContent,
      heights: [...document.querySelectorAll('.bar-bar')].map((b) => parseFloat(b.style.height)),
    }));
    assert.equal(state.phase, 'recording');
    assert.equal(state.label, 'Hello');
    assert.ok(state.heights.every((h) => h > 3), state.heights.join(','));
    await page.close();
  });

  test('with reduced motion the spinner still turns', async () => {
    const page = await openPage(suite.browser, `${suite.origin}/bar.html?phase=transcribing`,
      { viewport: BAR_VIEW, reducedMotion: 'reduce' });
    const state = await page.evaluate(() => ({
      turning: getComputedStyle(document.querySelector('.bar-spinner')).animationPlayState,
      duration: getComputedStyle(document.querySelector('.bar-spinner')).animationDuration,
      pill: getComputedStyle(document.getElementById('bar-pill')).transitionDuration,
    }));
    assert.deepEqual(state, { turning: 'running', duration: '0.9s', pill: '1e-05s' });
    await page.close();
  });
});

describe('pictures', () => {
  test('every phase in dark and light', async () => {
    for (const scheme of ['dark', 'light']) {
      const page = await openBar({ answers: { config_get: configAnswer({ scheme }) } });
      await page.waitForFunction((s) => document.documentElement.dataset.scheme === s, scheme);
      for (const [phase, text] of [['idle', null], ['recording', null], ['transcribing', null],
        ['done', 'Pasted 12 words'], ['error', null]]) {
        await showPhase(page, { phase, text });
        if (phase === 'recording') for (const level of [0.6, 0.8, 0.7]) await emit(page, 'bar-level', { level });
        await frames(page);
        await screenshot(page, `bar-${phase}-${scheme}`);
      }
      await page.close();
    }
  });
});
