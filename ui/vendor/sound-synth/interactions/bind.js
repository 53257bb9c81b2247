// Declarative sounds: a page marks its controls with data-sound-synth-*
// attributes and one `bind` call gives every marked element under a root its
// cue, now and later. A cue presses as the gesture goes down and lets go as
// it lifts, and carries what the event says about the interaction: the key,
// which way a selection moved, whether a toggle switches on or off, and what
// did the clicking.
import { playInContext } from '../audio/engine.js';
import { resolveName } from '../sounds/recipes.js';

const attr = (kind) => `data-sound-synth-${kind}`;

// The click attributes, tried in this order when an element carries several.
const CLICK_KINDS = ['tap', 'select', 'toggle', 'open', 'close', 'navigate'];
const TYPE = attr('type');
const SELECT = attr('select');
const HOVER = attr('hover'); // old: "select" on a fine mouse entering
const PRESS = attr('press'); // old: "tap" on pointer down
const RELEASE = attr('release'); // old: "tap" on pointer up
const EMPHASIS = attr('emphasis');
const THEME = attr('theme');

const TYPE_GAP_MS = 40;
const HOVER_GAP_MS = 150;
const COMPOSING_KEY_CODE = 229;
const POINTER_KINDS = new Set(['mouse', 'touch', 'pen']);

const roots = new Map();
const handled = new WeakSet();
const picks = new WeakMap();
const awaitedKeys = new Set();
let awaitedClick = null;
let lastType = -Infinity;
let lastHover = -Infinity;

const isElement = (node) => node instanceof Element;
const inRoot = (root, node) => node === root || root.contains(node);

// An attribute's value may name another cue; empty or unknown keeps its own.
const cueOf = (element, name, own) => resolveName(element.getAttribute(name)) ?? own;

function optionsOf(element) {
  const options = {};
  const emphasis = element.closest(`[${EMPHASIS}]`);
  const theme = element.closest(`[${THEME}]`);
  if (emphasis) options.emphasis = emphasis.getAttribute(EMPHASIS);
  if (theme) options.theme = theme.getAttribute(THEME);
  return options;
}

function play(element, cue, interaction, part, gesture) {
  playInContext(cue, optionsOf(element), interaction, part, gesture);
}

// The nearest ancestor-or-self of `target` inside `root` that carries `name`.
function marked(root, target, name) {
  const node = isElement(target) ? target.closest(`[${name}]`) : null;
  return node && inRoot(root, node) ? node : null;
}

const isNativeChoice = (el) => el instanceof HTMLSelectElement || el instanceof HTMLInputElement;
const isDisabled = (el) => Boolean(el?.matches(':disabled'));

// The element a click on `target` activates: its kind, its cue, and for a
// label around its control, that control as `inside`.
function activated(root, target) {
  for (let node = isElement(target) ? target : target?.parentElement; node; node = node.parentElement) {
    if (!inRoot(root, node)) return null;
    const kind = CLICK_KINDS.find((k) => node.hasAttribute(attr(k)));
    if (!kind) continue;
    // A native list or input with the select attribute sounds on its change.
    if (kind === 'select' && isNativeChoice(node)) return null;
    const control = node instanceof HTMLLabelElement ? node.control : null;
    const inside = control && node.contains(control) ? control : null;
    if (isDisabled(node) || isDisabled(inside)) return null;
    return { element: node, inside, kind, cue: cueOf(node, attr(kind), kind) };
  }
  return null;
}

const ariaChosen = (el) => el.getAttribute('aria-checked') === 'true' || el.getAttribute('aria-selected') === 'true';

function compare(index, last) {
  if (last === undefined || last < 0 || index === last) return undefined;
  return index > last ? 1 : -1;
}

// Which way a custom option moves from the group's last pick (at first, from
// the option its ARIA state marks chosen). The pick is recorded on the click.
function optionDirection(option, record) {
  const group = option.parentElement;
  if (!group) return undefined;
  const options = [...group.children].filter((child) => child.hasAttribute(SELECT));
  const index = options.indexOf(option);
  const last = picks.has(group) ? picks.get(group) : options.findIndex(ariaChosen);
  if (record) picks.set(group, index);
  return compare(index, last);
}

function nativeDirection(control) {
  const index = control.selectedIndex;
  if (typeof index !== 'number') return undefined;
  const last = picks.has(control) ? picks.get(control) : [...(control.options ?? [])].findIndex((o) => o.defaultSelected);
  picks.set(control, index);
  return compare(index, last);
}

// +1 switching on, −1 switching off. At pointer down a check box has not
// changed yet; at the click it has. Other elements flip their ARIA state in
// the page's own handler, after these listeners.
function toggleDirection(el, atClick) {
  if (el instanceof HTMLInputElement && el.type === 'radio') return !atClick || el.checked ? 1 : -1;
  if (el instanceof HTMLInputElement && el.type === 'checkbox') return el.checked === atClick ? 1 : -1;
  const state = el.getAttribute('aria-checked') ?? el.getAttribute('aria-pressed');
  if (state === 'true') return -1;
  if (state === 'false') return 1;
  return undefined;
}

function directionOf(found, atClick) {
  if (found.kind === 'select') return optionDirection(found.element, atClick);
  if (found.kind === 'toggle') return toggleDirection(found.inside ?? found.element, atClick);
  return undefined;
}

function interactionOf(input, direction) {
  const interaction = { input };
  if (direction !== undefined) interaction.direction = direction;
  return interaction;
}

function clickInput(event) {
  if (typeof event.pointerType === 'string' && event.pointerType) {
    return POINTER_KINDS.has(event.pointerType) ? event.pointerType : 'mouse';
  }
  return event.detail === 0 ? 'keyboard' : 'mouse';
}

const pointerKind = (event) => (POINTER_KINDS.has(event.pointerType) ? event.pointerType : 'mouse');

function keyRole(key) {
  if (key === ' ') return 'space';
  if (key === 'Enter') return 'enter';
  if (key === 'Backspace' || key === 'Delete') return 'delete';
  return 'printable';
}

// Whether Backspace or Delete would remove something; a field that cannot
// report its caret counts as removing.
function removes(field, key) {
  let start;
  let end;
  try {
    start = field.selectionStart;
    end = field.selectionEnd;
  } catch {
    return true;
  }
  if (typeof start !== 'number' || typeof end !== 'number' || typeof field.value !== 'string') return true;
  if (start !== end) return true;
  return key === 'Backspace' ? start > 0 : start < field.value.length;
}

function keyTypes(event, field) {
  if (event.isComposing || event.keyCode === COMPOSING_KEY_CODE) return false;
  if (field instanceof HTMLInputElement && field.type === 'password') return false;
  if (event.key === 'Backspace' || event.key === 'Delete') return removes(field, event.key);
  if (event.repeat || event.metaKey) return false;
  // AltGr reports Ctrl and Alt together, and types.
  if (event.ctrlKey && !event.altKey) return false;
  if (event.key === 'Enter') return !(field instanceof HTMLInputElement);
  return typeof event.key === 'string' && [...event.key].length === 1;
}

function listeners(root) {
  return {
    pointerdown(event) {
      awaitedClick = null;
      const found = activated(root, event.target);
      if (event.pointerType === 'mouse' && event.button === 0 && found) {
        awaitedClick = found.element;
        play(found.element, found.cue, interactionOf('mouse', directionOf(found, false)), 'press');
        return;
      }
      // A finger or a pen may be starting a scroll: only the old press
      // attribute sounds here.
      const pressed = marked(root, event.target, PRESS);
      if (pressed) play(pressed, cueOf(pressed, PRESS, 'tap'), { input: pointerKind(event) }, 'both');
    },

    pointercancel() {
      awaitedClick = null;
    },

    click(event) {
      const found = activated(root, event.target);
      if (!found) return;
      // A label's own click is followed by the one it forwards to its control.
      if (found.inside && !found.inside.contains(event.target)) return;
      if (awaitedClick === found.element) {
        awaitedClick = null;
        if (found.kind === 'select') optionDirection(found.element, true);
        play(found.element, found.cue, {}, 'release');
        return;
      }
      play(found.element, found.cue, interactionOf(clickInput(event), directionOf(found, true)), 'both');
    },

    change(event) {
      const control = event.target;
      if (!isNativeChoice(control) || !control.hasAttribute(SELECT) || !inRoot(root, control)) return;
      const direction = nativeDirection(control);
      play(control, cueOf(control, SELECT, 'select'), direction === undefined ? {} : { direction }, 'both');
    },

    keydown(event) {
      awaitedClick = null;
      const field = marked(root, event.target, TYPE);
      if (!field || field !== event.target || !keyTypes(event, field)) return;
      const now = performance.now();
      if (now - lastType < TYPE_GAP_MS) return;
      lastType = now;
      awaitedKeys.add(event.code);
      play(field, cueOf(field, TYPE, 'type'), { key: keyRole(event.key) }, 'press', event.code);
    },

    keyup(event) {
      if (!awaitedKeys.delete(event.code)) return;
      const field = event.target;
      if (isElement(field) && field.hasAttribute(TYPE) && inRoot(root, field)) {
        play(field, cueOf(field, TYPE, 'type'), {}, 'release', event.code);
      }
    },

    pointerenter(event) {
      const el = event.target;
      if (!isElement(el) || !el.hasAttribute(HOVER) || !inRoot(root, el) || event.pointerType !== 'mouse') return;
      if (!globalThis.matchMedia?.('(hover: hover) and (pointer: fine)').matches) return;
      if (isElement(event.relatedTarget) && el.contains(event.relatedTarget)) return;
      const now = performance.now();
      if (now - lastHover < HOVER_GAP_MS) return;
      lastHover = now;
      play(el, cueOf(el, HOVER, 'select'), { input: 'mouse' }, 'both');
    },

    pointerup(event) {
      const el = marked(root, event.target, RELEASE);
      if (el && !el.hasAttribute(PRESS)) play(el, cueOf(el, RELEASE, 'tap'), { input: pointerKind(event) }, 'both');
    },
  };
}

// Every listener sits on the root in the capture phase, so it runs before
// the page's own handlers change any state, and plays an event only once
// however many bound roots it passes.
function install(root) {
  const installed = Object.entries(listeners(root)).map(([type, handler]) => {
    const once = (event) => {
      if (handled.has(event)) return;
      handled.add(event);
      handler(event);
    };
    root.addEventListener(type, once, true);
    return [type, once];
  });
  return () => {
    for (const [type, once] of installed) root.removeEventListener(type, once, true);
  };
}

// Wires up every marked element under `root`; returns the unbind function.
// Repeated calls for one root count holders; the listeners go when the last
// holder lets go. Without a page it does nothing.
export function bind(root = globalThis.document) {
  if (!root || typeof root.addEventListener !== 'function' || typeof globalThis.Element !== 'function') {
    return () => {};
  }
  let entry = roots.get(root);
  if (!entry) {
    entry = { holders: 0, remove: install(root) };
    roots.set(root, entry);
  }
  entry.holders += 1;
  let released = false;
  return () => {
    if (released) return;
    released = true;
    entry.holders -= 1;
    if (entry.holders === 0) {
      entry.remove();
      roots.delete(root);
    }
  };
}
