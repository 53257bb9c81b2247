// Shared behaviours of the main window's pages: the key capture control,
// the device choice, the sentence that says where speech runs, the switch
// wiring and the modal dialog frame.

export const DEVICE_CHOICES = [
  { value: 'auto', label: 'Auto' },
  { value: 'gpu', label: 'Graphics card' },
  { value: 'cpu', label: 'Processor' },
];

// Key names a captured key is stored under, where they differ from the
// lower-cased name the keyboard event reports.
export const KEY_NORMALIZE = { ' ': 'space', escape: 'esc', esc: 'esc' };

export function keyName(key) {
  const lower = String(key).toLowerCase();
  return Object.hasOwn(KEY_NORMALIZE, lower) ? KEY_NORMALIZE[lower] : lower;
}

// Turns the button `el` into a hotkey capture control. `onChange(key)` saves
// a key and returns (or resolves to) false, or rejects, when the save failed;
// `onArm(armed)` hears every start and end of listening. Returns a cleanup.
export function keyCapture(el, { value, onChange, onArm } = {}) {
  let current = value;
  let armed = false;
  let live = true;

  el.setAttribute('aria-live', 'polite');

  function draw() {
    const cap = document.createElement('kbd');
    cap.className = 'kbd';
    // Keys are shown upper-case, as everywhere else (F8); they are stored
    // lower-case.
    cap.textContent = armed ? 'Press a key' : String(current ?? '').toUpperCase();
    el.replaceChildren(cap);
  }

  function arm() {
    armed = true;
    draw();
    document.addEventListener('keydown', onKey, true);
    onArm?.(true);
  }

  function disarm() {
    if (armed) onArm?.(false);
    armed = false;
    document.removeEventListener('keydown', onKey, true);
    draw();
  }

  function revert(previous) {
    current = previous;
    if (live) draw();
  }

  function onKey(event) {
    event.preventDefault();
    event.stopPropagation();
    if (event.key === 'Escape') {
      disarm();
      return;
    }
    const previous = current;
    current = keyName(event.key);
    disarm();
    let outcome;
    try {
      outcome = onChange?.(current);
    } catch {
      revert(previous);
      return;
    }
    Promise.resolve(outcome).then(
      (saved) => { if (saved === false) revert(previous); },
      () => revert(previous),
    );
  }

  function onClick() {
    if (armed) disarm(); else arm();
  }

  function onOwnKey(event) {
    if (armed) return;
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      arm();
    }
  }

  el.addEventListener('click', onClick);
  el.addEventListener('keydown', onOwnKey);
  draw();

  return function cleanup() {
    if (armed) onArm?.(false);
    armed = false;
    live = false;
    document.removeEventListener('keydown', onKey, true);
    el.removeEventListener('click', onClick);
    el.removeEventListener('keydown', onOwnKey);
  };
}

function deviceValue(current) {
  if (DEVICE_CHOICES.some((c) => c.value === current)) return current;
  const lower = String(current ?? '').toLowerCase();
  return lower === 'cuda' || lower === 'vulkan' ? 'gpu' : 'auto';
}

// A segmented radio group for the `device` setting, with `setValue(v)`.
export function deviceSegment(current, onChange, name = 'device') {
  const group = document.createElement('div');
  group.className = 'seg';
  group.setAttribute('role', 'radiogroup');
  group.setAttribute('aria-label', 'Run speech on');
  const checked = deviceValue(current);
  for (const choice of DEVICE_CHOICES) {
    const label = document.createElement('label');
    const input = document.createElement('input');
    input.type = 'radio';
    input.name = name;
    input.value = choice.value;
    input.checked = choice.value === checked;
    input.addEventListener('change', () => { if (input.checked) onChange?.(choice.value); });
    const text = document.createElement('span');
    text.textContent = choice.label;
    label.append(input, text);
    group.append(label);
  }
  group.setValue = (v) => {
    for (const input of group.querySelectorAll('input')) input.checked = input.value === v;
  };
  return group;
}

// One sentence that says where speech runs, for a device text of engine_status.
export function plainDevice(device, gpuCompiled = true) {
  const d = String(device ?? '').toLowerCase();
  if (!d.startsWith('cpu')) return 'Running on your graphics card.';
  if (d.includes('unavailable')) return "Running on your processor, because your graphics card didn't start.";
  if (gpuCompiled === false || d.includes('no gpu')) {
    return "Running on your processor. This copy of Wordwhirl can't use a graphics card.";
  }
  return 'Running on your processor.';
}

// Wires a switch button (class `switch` holding a `span.track`). Returns a cleanup.
export function switchControl(btn, { checked = false, onChange } = {}) {
  let state = Boolean(checked);
  btn.setAttribute('role', 'switch');
  btn.setAttribute('aria-checked', String(state));

  function flip() {
    state = !state;
    btn.setAttribute('aria-checked', String(state));
    onChange?.(state);
  }
  // Suppressing the default of Enter and Space keeps the button from turning
  // the same press into a click as well.
  function onKey(event) {
    if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      flip();
    }
  }
  btn.addEventListener('click', flip);
  btn.addEventListener('keydown', onKey);
  return function cleanup() {
    btn.removeEventListener('click', flip);
    btn.removeEventListener('keydown', onKey);
  };
}

// Opens a modal dialog at the end of the body. `build(dialog)` fills the
// dialog (a `.onb-dialog.card`, labelled by the element of id `titleId`);
// `controls` is the selector of the controls Tab cycles through; `onEscape`
// is the dialog's close action. Returns `close()`, which undoes everything.
export function openModal({ titleId, build, controls = 'button, input, textarea, select, a[href]', onEscape }) {
  const returnFocus = document.activeElement;
  const overlay = document.createElement('div');
  overlay.className = 'onb-overlay';
  const dialog = document.createElement('div');
  dialog.className = 'onb-dialog card';
  dialog.setAttribute('role', 'dialog');
  dialog.setAttribute('aria-modal', 'true');
  dialog.setAttribute('aria-labelledby', titleId);
  overlay.append(dialog);
  build?.(dialog);

  const behind = [...document.body.children];
  for (const child of behind) child.inert = true;
  document.body.append(overlay);

  overlay.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      onEscape?.();
      return;
    }
    if (event.key !== 'Tab') return;
    const enabled = [...dialog.querySelectorAll(controls)].filter((c) => !c.disabled && !c.hidden);
    if (enabled.length === 0) return;
    const first = enabled[0];
    const last = enabled[enabled.length - 1];
    if (event.shiftKey && document.activeElement === first) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault();
      first.focus();
    }
  });

  let closed = false;
  return function close() {
    if (closed) return;
    closed = true;
    for (const child of document.body.children) child.inert = false;
    overlay.remove();
    if (returnFocus && typeof returnFocus.focus === 'function' && returnFocus.isConnected) returnFocus.focus();
  };
}
