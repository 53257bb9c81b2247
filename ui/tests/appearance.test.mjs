// Design tokens and the appearance controls of the main window: the four
// colour sets and their contrast, the theme and scheme choice with its
// title-bar colours, the Appearance popover, projection and compact navigation.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, calls, configAnswer, frames, screenshot } from './harness.mjs';
import { openShell, live } from './shell_stubs.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.stop(); });

const rootState = (page) => page.evaluate(() => {
  const r = document.documentElement;
  const checked = (name) => document.querySelector(`#appearance-panel input[name="${name}"]:checked`)?.value ?? null;
  return { theme: r.dataset.theme, scheme: r.dataset.scheme, themeRadio: checked('theme'), schemeRadio: checked('scheme') };
});

const lastFrame = async (page) => (await calls(page, 'window_frame_set')).at(-1)?.args;

describe('colour sets', () => {
  const TOKENS = ['--canvas', '--elevated', '--surface', '--hairline', '--text', '--text-2', '--accent', '--accent-fill',
    '--on-accent', '--recording', '--error', '--error-text', '--on-error', '--idle', '--hover', '--kbd-bg', '--kbd-border'];
  const SETS = [['brindle', 'dark'], ['brindle', 'light'], ['linear-precision', 'dark'], ['linear-precision', 'light']];

  // WCAG 2.x relative luminance and contrast, written from the definition.
  function luminance(hex) {
    const channel = (i) => {
      const c = parseInt(hex.slice(1 + 2 * i, 3 + 2 * i), 16) / 255;
      return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * channel(0) + 0.7152 * channel(1) + 0.0722 * channel(2);
  }
  function contrast(a, b) {
    const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  }

  test('every set defines every token; text tokens reach 4.5:1 on their backgrounds', async () => {
    const page = await openShell(suite, { reducedMotion: 'reduce' });
    const failures = [];
    for (const [theme, scheme] of SETS) {
      const t = await page.evaluate(([th, sc, names]) => {
        const r = document.documentElement;
        r.dataset.theme = th;
        r.dataset.scheme = sc;
        const style = getComputedStyle(r);
        return { scheme: style.colorScheme, ...Object.fromEntries(names.map((n) => [n, style.getPropertyValue(n).trim()])) };
      }, [theme, scheme, TOKENS]);
      const name = `${theme} ${scheme}`;
      assert.equal(t.scheme, scheme, name);
      for (const token of TOKENS) assert.notEqual(t[token], '', `${name}: ${token}`);
      for (const token of ['--canvas', '--text']) assert.match(t[token], /^#[0-9A-Fa-f]{6}$/, `${name}: ${token}`);
      const pairs = [];
      for (const fg of ['--text', '--text-2', '--accent', '--recording', '--error-text']) {
        for (const bg of ['--canvas', '--elevated', '--surface']) pairs.push([fg, bg]);
      }
      pairs.push(['--on-accent', '--accent-fill'], ['--on-error', '--error']);
      for (const [fg, bg] of pairs) {
        const ratio = contrast(t[fg], t[bg]);
        if (ratio < 4.5) failures.push(`${name}: ${fg} ${t[fg]} on ${bg} ${t[bg]} is ${ratio.toFixed(2)}:1`);
      }
    }
    assert.deepEqual(failures, []);
    await page.close();
  });

  test('a root without attributes wears brindle dark', async () => {
    const page = await openShell(suite, { reducedMotion: 'reduce' });
    const canvas = await page.evaluate(() => {
      const r = document.documentElement;
      delete r.dataset.theme;
      delete r.dataset.scheme;
      return getComputedStyle(r).getPropertyValue('--canvas').trim();
    });
    assert.equal(canvas, '#0E0F11');
    await page.close();
  });
});

describe('theme and scheme', () => {
  const CASES = [
    { config: { theme: 'linear-precision', scheme: 'light' }, os: 'dark',
      shown: { theme: 'linear-precision', scheme: 'light', themeRadio: 'linear-precision', schemeRadio: 'light' },
      frame: { caption: '#FBFBFC', text: '#0F1011', dark: false } },
    { config: { theme: 'linear-precision', scheme: 'dark' }, os: 'light',
      shown: { theme: 'linear-precision', scheme: 'dark', themeRadio: 'linear-precision', schemeRadio: 'dark' },
      frame: { caption: '#08090A', text: '#F7F8F8', dark: true } },
    { config: { theme: 'brindle', scheme: 'system' }, os: 'light',
      shown: { theme: 'brindle', scheme: 'light', themeRadio: 'brindle', schemeRadio: 'system' },
      frame: { caption: '#F6F6F7', text: '#17181B', dark: false } },
    { config: { theme: 'Linear-Precision', scheme: 'dark' }, os: 'light',
      shown: { theme: 'brindle', scheme: 'dark', themeRadio: 'brindle', schemeRadio: 'dark' },
      frame: { caption: '#0E0F11', text: '#F4F4F5', dark: true } },
    { config: { theme: undefined, scheme: undefined }, os: 'light',
      shown: { theme: 'brindle', scheme: 'light', themeRadio: 'brindle', schemeRadio: 'system' },
      frame: { caption: '#F6F6F7', text: '#17181B', dark: false } },
  ];

  test('the settings pick the set, the radios and the title-bar colours', async () => {
    for (const c of CASES) {
      const page = await openShell(suite, { answers: live({ config_get: configAnswer({ onboarded: true, ...c.config }) }),
        colorScheme: c.os, reducedMotion: 'reduce' });
      const name = JSON.stringify(c.config);
      assert.deepEqual(await rootState(page), c.shown, name);
      assert.deepEqual(await lastFrame(page), c.frame, name);
      const stored = await page.evaluate(() => localStorage.getItem('brn-appearance'));
      assert.deepEqual(JSON.parse(stored), [c.config.theme ?? null, c.config.scheme ?? null], name);
      await page.close();
    }
  });

  test('"system" follows the operating system live, title bar included', async () => {
    const page = await openShell(suite, { answers: live({ config_get: configAnswer({ scheme: 'system' }) }),
      colorScheme: 'light', reducedMotion: 'reduce' });
    assert.equal((await rootState(page)).scheme, 'light');
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.waitForFunction(() => document.documentElement.dataset.scheme === 'dark');
    assert.deepEqual(await lastFrame(page), { caption: '#0E0F11', text: '#F4F4F5', dark: true });
    await page.close();
  });

  test('config-changed applies the new pair', async () => {
    const page = await openShell(suite, { answers: live(), reducedMotion: 'reduce' });
    await page.evaluate(() => window.__bridgeTest.emit('config-changed', { theme: 'linear-precision', scheme: 'light' }));
    assert.deepEqual(await rootState(page),
      { theme: 'linear-precision', scheme: 'light', themeRadio: 'linear-precision', schemeRadio: 'light' });
    await page.close();
  });

  const REMEMBERED = [
    { stored: '["linear-precision","light"]', os: 'dark', shown: ['linear-precision', 'light'] },
    { stored: 'not json', os: 'light', shown: ['brindle', 'light'] },
    { stored: '{"theme":"linear-precision"}', os: 'dark', shown: ['brindle', 'dark'] },
    { stored: null, os: 'light', shown: ['brindle', 'light'] },
    { stored: null, os: 'dark', shown: ['brindle', 'dark'] },
  ];
  test('before the settings arrive the remembered pair paints the page', async () => {
    for (const r of REMEMBERED) {
      const page = await openShell(suite, {
        answers: live({ config_get: { pending: true } }),
        colorScheme: r.os,
        reducedMotion: 'reduce',
        prepare: (p) => p.addInitScript((v) => { if (v !== null) localStorage.setItem('brn-appearance', v); }, r.stored),
        waitFor: 'none',
      });
      await page.waitForFunction(() => document.documentElement.dataset.projection !== undefined);
      const s = await rootState(page);
      assert.deepEqual([s.theme, s.scheme], r.shown, String(r.stored));
      await page.close();
    }
  });
});

describe('Appearance popover', () => {
  const popover = (page) => page.evaluate(() => ({
    open: !document.getElementById('appearance-panel').hidden,
    expanded: document.getElementById('appearance-btn').getAttribute('aria-expanded'),
    focus: document.activeElement.id || document.activeElement.value || document.activeElement.tagName,
    note: document.getElementById('appearance-note').textContent,
  }));

  test('opening, closing by Escape, by a press outside and by focus moving away', async () => {
    const page = await openShell(suite, { answers: live({ config_get: configAnswer({ scheme: 'dark' }) }),
      reducedMotion: 'reduce' });
    assert.deepEqual(await popover(page), { open: false, expanded: 'false', focus: 'BODY', note: '' });
    await page.click('#appearance-btn');
    assert.deepEqual(await popover(page), { open: true, expanded: 'true', focus: 'brindle', note: '' });
    await page.keyboard.press('Escape');
    assert.deepEqual(await popover(page), { open: false, expanded: 'false', focus: 'appearance-btn', note: '' });

    await page.click('#appearance-btn');
    await page.mouse.click(450, 300);
    assert.equal((await popover(page)).open, false, 'a press outside closes it');

    await page.click('#appearance-btn');
    await page.focus('nav.nav a[data-page="apps"]');
    assert.equal((await popover(page)).open, false, 'focus moving outside closes it');

    await page.click('#appearance-btn');
    await page.evaluate(() => document.activeElement.blur());
    assert.equal((await popover(page)).open, true, 'a blur without a new focus keeps it open');
    await page.close();
  });

  test('a label click saves that one key and keeps the popover open', async () => {
    const saved = { ...configAnswer().result.config, scheme: 'light' };
    const page = await openShell(suite, { answers: live({ config_set: { result: saved } }), reducedMotion: 'reduce' });
    await page.click('#appearance-btn');
    await page.click('#appearance-panel label:has(input[value="light"])');
    await page.waitForFunction(() => document.getElementById('appearance-note').textContent === 'Saved');
    assert.deepEqual(await calls(page, 'config_set'), [{ cmd: 'config_set', args: { patch: { scheme: 'light' } } }]);
    assert.equal((await popover(page)).open, true);
    assert.deepEqual(await rootState(page), { theme: 'brindle', scheme: 'light', themeRadio: 'brindle', schemeRadio: 'light' });
    await page.close();
  });

  const FAILED_SAVES = [
    { name: 'the settings file is read-only', config_get: configAnswer({ theme: 'brindle', scheme: 'dark' }),
      error: 'could not save /home/u/config.json: Read-only file system (os error 30)', click: 'light',
      after: { theme: 'brindle', scheme: 'dark', themeRadio: 'brindle', schemeRadio: 'dark' },
      note: "Couldn't save. Wordwhirl can't write to its settings file. Close it if it is open in another app, then try again." },
    { name: 'the settings file has a syntax error', config_get: { error: '/home/u/config.json is not valid JSON: x' },
      error: '/home/u/config.json is not valid JSON: x', click: 'linear-precision', os: 'dark',
      after: { theme: 'brindle', scheme: 'dark', themeRadio: 'brindle', schemeRadio: 'system' },
      note: "Couldn't save. The settings file has a mistake in it. Open it from Settings, Advanced, fix it, then try again." },
  ];
  test('a failed save puts the previous pair back and explains why', async () => {
    for (const f of FAILED_SAVES) {
      const page = await openShell(suite, { answers: live({ config_get: f.config_get, config_set: { error: f.error } }),
        reducedMotion: 'reduce', colorScheme: f.os ?? 'dark' });
      await page.click('#appearance-btn');
      await page.click(`#appearance-panel label:has(input[value="${f.click}"])`);
      await page.waitForFunction(() => document.getElementById('appearance-note').textContent !== '');
      assert.equal((await popover(page)).note, f.note, f.name);
      assert.deepEqual(await rootState(page), f.after, f.name);
      await page.close();
    }
  });
});

describe('projection and compact navigation', () => {
  const WIDTHS = [
    { width: 1000, projection: true, nav: 'compact' },
    { width: 1000, projection: false, nav: 'full' },
    { width: 1078, projection: true, nav: "full" },
    { width: 759, projection: false, nav: 'compact' },
    { width: 760, projection: false, nav: 'full' },
  ];

  test('the navigation turns compact below 760 px of zoomed width', async () => {
    for (const w of WIDTHS) {
      const page = await openShell(suite, { answers: live(), reducedMotion: 'reduce', viewport: { width: w.width, height: 620 } });
      if (w.projection) {
        await page.click('#appearance-btn');
        await page.click('#projection');
      }
      const state = await page.evaluate(() => ({
        nav: document.documentElement.dataset.nav,
        projection: document.documentElement.dataset.projection,
        zoom: getComputedStyle(document.documentElement).zoom,
        navWidth: getComputedStyle(document.querySelector('nav.nav')).width,
        stored: localStorage.getItem('brn-projection'),
        labelWidth: document.querySelector('.nav-label').getBoundingClientRect().width,
        labelText: document.querySelector('.nav-label').textContent,
      }));
      const name = JSON.stringify(w);
      assert.equal(state.nav, w.nav, name);
      assert.equal(state.projection, w.projection ? 'on' : 'off', name);
      assert.equal(state.zoom, w.projection ? '1.4' : '1', name);
      assert.equal(state.navWidth, w.nav === 'compact' ? '60px' : '180px', name);
      assert.equal(state.stored, w.projection ? 'on' : 'off', name);
      assert.equal(state.labelText, 'Home', name);
      assert.equal(state.labelWidth <= 1.5, w.nav === 'compact', `${name}: labels are out of sight only when compact`);
      if (w.projection) assert.equal(await page.textContent('#appearance-note'), 'Saved on this computer');
      await page.close();
    }
  });

  test('a remembered projection is back at the next start; resizing refits', async () => {
    const page = await openShell(suite, {
      answers: live(), reducedMotion: 'reduce', viewport: { width: 1200, height: 620 },
      prepare: (p) => p.addInitScript(() => localStorage.setItem('brn-projection', 'on')),
    });
    assert.deepEqual(await page.evaluate(() => [document.documentElement.dataset.projection,
      document.getElementById('projection').checked, document.documentElement.dataset.nav]), ['on', true, 'full']);
    await page.setViewportSize({ width: 900, height: 620 });
    await page.waitForFunction(() => document.documentElement.dataset.nav === 'compact');
    await page.close();
  });
});

describe('pictures', () => {
  test('the frame in each theme and scheme, with the popover open', async () => {
    for (const theme of ['brindle', 'linear-precision']) {
      for (const scheme of ['dark', 'light']) {
        const page = await openShell(suite, { answers: live({ config_get: configAnswer({ theme, scheme }) }),
          reducedMotion: 'reduce', hash: '#dictionary' });
        await frames(page);
        await screenshot(page, `shell-${theme}-${scheme}`);
        await page.click('#appearance-btn');
        await frames(page);
        await screenshot(page, `shell-${theme}-${scheme}-popover`);
        await page.close();
      }
    }
    const preview = await openShell(suite, { reducedMotion: 'reduce', kinds: {}, viewport: { width: 700, height: 500 } });
    await frames(preview);
    await screenshot(preview, 'shell-preview-compact');
    await preview.close();
  });
});
