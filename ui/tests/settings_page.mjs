// The Settings page inside the shell, for its tests: how to open it and
// what it shows.
import { calls, configAnswer, DEFAULTS } from './harness.mjs';
import { openAt, until } from './page_helpers.mjs';
import { quietShell } from './page_stubs.mjs';

export const MB = 1048576;
export const READY = { result: { hasEngine: true, device: 'Vulkan0', gpuCompiled: true, model: 'Parakeet v3, standard size (485 MB)' } };
export const NOT_READY = { result: { hasEngine: false, gpuCompiled: true } };
export const download = (got, total) => ({ result: { hasEngine: false, gpuCompiled: true, download: [got, total] } });
export const saved = (overrides) => ({ result: { ...DEFAULTS, onboarded: true, ...overrides } });
export const PATH = '/home/u/.config/wordwhirl/config.json';

export const drawn = () => Boolean(document.querySelector('#page-host .settings'));

export function openSettings(suite, settings = {}, answers = {}, options = {}) {
  return openAt(suite, '#settings', {
    config_get: configAnswer({ onboarded: true, ...settings }),
    settings_state_get: { result: { configPath: PATH, hasEngine: true, micName: 'Default input', model: 'small', modelChoices: ['parakeet'] } },
    update_current: { result: '0.3.1' },
    engine_status: READY,
    ...answers,
  }, { ready: drawn, prepare: quietShell, ...options });
}

// What the page shows, read as the user reads it.
export function shown(page) {
  return page.evaluate(() => {
    const q = (s) => document.querySelector(s);
    const visible = (n) => Boolean(n) && n.getClientRects().length > 0;
    const notice = q('.settings .notice');
    const change = q('section[aria-labelledby="settings-hotkey"] button');
    return {
      key: q('.settings kbd.kbd').textContent,
      change: change.textContent,
      pressHint: visible(q('section[aria-labelledby="settings-hotkey"] .hint')),
      notice: visible(notice) ? notice.textContent : null,
      model: q('#settings-speech-model').closest('.card').querySelector('.stack > p').textContent,
      status: q('#settings-speech-model').closest('.card').querySelector('[role="status"]').textContent,
      mode: q('input[name="settings-hotkey-mode"]:checked')?.value ?? null,
      device: q('input[name="settings-device"]:checked')?.value ?? null,
      switches: Object.fromEntries([...document.querySelectorAll('.settings [role="switch"]')]
        .map((s) => [s.getAttribute('aria-label'), s.getAttribute('aria-checked')])),
    };
  });
}

export const patches = async (page) => (await calls(page, 'config_set')).map((c) => c.args.patch);
export const noticeShows = (page, text) => until(page, (t) => document.querySelector('.settings .notice').textContent === t, text);
export const openAdvanced = (page) => page.click('button[aria-controls="settings-advanced"]');
