// The sound library's public surface: named interface cues synthesised on
// demand with the Web Audio API, no audio files and no network. Everything
// here may be called before any audio exists; nothing touches the page at
// import.
import { playInContext, setEnabled, setTheme, setVolume, unlock } from './audio/engine.js';
import { interactionFrom } from './sounds/context.js';
import { SOUNDS } from './sounds/recipes.js';
import { THEME_NAMES } from './sounds/themes.js';

export { setEnabled, setTheme, setVolume, unlock };
export { bind } from './interactions/bind.js';

export const themes = THEME_NAMES;
export const sounds = SOUNDS;

// Presses and lets go at once.
export function play(sound = 'tap', options = {}) {
  playInContext(sound, options, interactionFrom(options ?? {}), 'both');
}

// The press of a gesture that lets go later, with `release`.
export function press(sound = 'tap', options = {}) {
  playInContext(sound, options, interactionFrom(options ?? {}), 'press');
}

export function release(sound = 'tap') {
  playInContext(sound, {}, {}, 'release');
}
