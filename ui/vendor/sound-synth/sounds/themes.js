// The theme table: theme name → cue name → recipe. Every theme carries every
// cue; a theme changes how a cue sounds, never what it means.
import { DEFAULT_THEME } from './recipes.js';
import { MECH_THEME } from './mech.js';
import { BUBBLE_THEME } from './bubble.js';
import { PRESS_THEME } from './press.js';

export const THEMES = Object.freeze({
  default: DEFAULT_THEME,
  mech: MECH_THEME,
  bubble: BUBBLE_THEME,
  press: PRESS_THEME,
});

export const THEME_NAMES = Object.freeze(Object.keys(THEMES));

export const isTheme = (name) => typeof name === 'string' && Object.hasOwn(THEMES, name);
