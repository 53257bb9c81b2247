// Opening the real pages inside the shell, against the stand-in bridge.
import { openPage, configAnswer } from './harness.mjs';

// What the shell itself asks for at boot, answered as a healthy native side.
export const SHELL_ANSWERS = {
  config_get: configAnswer({ onboarded: true }),
  engine_status: { result: { hasEngine: true, device: 'Vulkan0', gpuCompiled: true } },
  window_frame_set: { result: null },
};

// The shell at `hash` with `answers` laid over the shell's own; resolves once
// `ready` (a function run in the page) holds.
export async function openAt(suite, hash, answers, { ready, ...options } = {}) {
  const page = await openPage(suite.browser, `${suite.origin}/shell.html${hash}`, {
    reducedMotion: 'reduce',
    ...options,
    answers: { ...SHELL_ANSWERS, ...answers },
  });
  if (ready) await until(page, ready);
  return page;
}

// Polls `fn` in the page until it holds. Unlike waitForFunction it needs no
// animation frames or page timers, so it also works on a paused clock.
export async function until(page, fn, arg) {
  for (let i = 0; i < 600; i += 1) {
    if (await page.evaluate(fn, arg)) return;
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  throw new Error(`the page never reached the state: ${fn}`);
}

// Texts of every element matching `selector`, hidden ones included.
export const texts = (page, selector) =>
  page.$$eval(selector, (nodes) => nodes.map((n) => n.textContent));

// The number of listeners the stand-in bridge holds for `event`.
export const listeners = (page, event) => page.evaluate((e) => window.__bridgeTest.listenerCount(e), event);

// The computed colour of the design token `name` on the page, as an element's
// colour reads ("rgb(...)").
export const tokenColour = (page, name) => page.evaluate((n) => {
  const probe = document.createElement('span');
  probe.style.color = `var(${n})`;
  document.body.append(probe);
  const value = getComputedStyle(probe).color;
  probe.remove();
  return value;
}, name);

// What enhance_modes_list answers.
export const ENHANCE_MODES = [
  { modeId: 'off', label: 'Off', blurb: 'Leave the words as dictated. Nothing is rewritten.' },
  { modeId: 'clean', label: 'Clean up', blurb: 'Light cleanup of punctuation, fillers, and false starts.' },
  { modeId: 'email', label: 'Email', blurb: 'Shape the dictation into a professional email body.' },
  { modeId: 'prompt', label: 'AI prompt', blurb: 'Turn the dictation into an instruction for a coding agent.' },
];

// A config_set refusal for a settings file that cannot be written, and its sentence.
export const CANT_WRITE = { error: 'could not save /home/u/config.json: Permission denied (os error 13)' };
export const SAVE_FAILED = "Couldn't save. Wordwhirl can't write to its settings file. Close it if it is open in another app, "
  + 'then try again.';
