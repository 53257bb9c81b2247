// Settings: how dictation starts and sounds, where speech runs and what the
// speech model is doing, startup, privacy, updates and the advanced knobs of
// the idle dot. One column of cards; every failure shares the one notice.
import { deviceSegment, keyCapture, plainDevice, switchControl } from '../controls.js';
import { setSound, soundEnabled } from '../sound.js';
import { rawText } from '../explain.js';
import { updatesCard } from '../update.js';
import { wholeMiB } from '../engine_watch.js';
import { el, errorNotice } from './dom.js';
import { savesInOrder } from './saves.js';

const HIDE_AFTER_DEFAULT = 8;

// The page has no style sheet of its own: its few layout touches go through
// the style object, which the page's content policy allows.
function styled(node, styles) {
  Object.assign(node.style, styles);
  return node;
}

const para = (text, props = {}) => styled(el('p', { text, ...props }), { margin: '0' });
const hint = (text, props = {}) => el('p', { class: 'hint', text, ...props });
const buttonRow = (...buttons) => el('div', { class: 'cluster' }, ...buttons);

function card(title, ...body) {
  const id = `settings-${title.toLowerCase().replace(/[^a-z]+/g, '-')}`;
  return el('section', { class: 'card', 'aria-labelledby': id },
    el('div', { class: 'card-head' }, styled(el('h3', { class: 'section-title', id, text: title }), { margin: '0' })),
    el('div', { class: 'stack' }, ...body));
}

// The whole number at the start of the trimmed text ("8.5" reads as 8), or
// null when there is none, or one too large to reach the file as a whole
// number.
function wholeSeconds(text) {
  const n = Number.parseInt(String(text ?? '').trim(), 10);
  return Number.isSafeInteger(n) ? n : null;
}

// A switch button wired by the shared switch; `show(on)` draws another state
// without calling `onChange`.
function switchRow(label, hintText, checked, onChange) {
  const button = el('button', { type: 'button', class: 'switch', 'aria-label': label }, el('span', { class: 'track' }));
  let unwire = switchControl(button, { checked, onChange });
  const text = styled(el('div', {}, el('div', { text: label }), hint(hintText)), { flex: '1' });
  return {
    element: el('div', { class: 'row' }, text, button),
    show(on) {
      unwire();
      unwire = switchControl(button, { checked: on, onChange });
    },
    cleanup: () => unwire(),
  };
}

// The switch of a setting that defaults to on: anything but a stored false
// shows on.
function settingSwitch({ seam, saver, onCleanup }, key, label, hintText) {
  let row = null;
  const save = saver(key, (stored) => row.show(stored !== false));
  row = switchRow(label, hintText, seam.config[key] !== false, (on) => {
    save(on);
  });
  onCleanup(row.cleanup);
  return row.element;
}

function hotkeyCard({ seam, saver, onCleanup }) {
  const key = el('kbd', { class: 'kbd' });
  const showKey = (name) => {
    key.textContent = String(name ?? '').toUpperCase();
  };
  showKey(seam.config.hotkey);
  const change = el('button', { type: 'button', class: 'btn', text: 'Change' });
  const pressHint = hint('Press a key...', { hidden: true });
  const saveHotkey = saver('hotkey', showKey);
  let endCapture = null;

  function captured(name) {
    endCapture();
    endCapture = null;
    change.removeAttribute('aria-live');
    change.textContent = 'Change';
    pressHint.hidden = true;
    saveHotkey(name).then((saved) => {
      if (saved) showKey(name);
    });
  }

  change.addEventListener('click', () => {
    if (endCapture) return;
    pressHint.hidden = false;
    endCapture = keyCapture(change, { value: seam.config.hotkey, onArm: seam.captureArmed, onChange: captured });
    // Listening starts at once, as a press of the capture control starts it.
    change.click();
  });
  onCleanup(() => endCapture?.());
  return card('Hotkey', buttonRow(key, change), pressHint);
}

// A failed save leaves the choice as clicked, with the notice.
function modeCard({ seam, saver }) {
  const save = saver('toggle_mode');
  const group = el('div', { class: 'seg', role: 'radiogroup', 'aria-label': 'Hotkey mode' });
  for (const [label, toggle] of [['Hold', false], ['Toggle', true]]) {
    const input = el('input', {
      type: 'radio', name: 'settings-hotkey-mode', value: label.toLowerCase(),
      checked: (seam.config.toggle_mode === true) === toggle,
    });
    input.addEventListener('change', () => {
      if (input.checked) save(toggle);
    });
    group.append(el('label', {}, input, el('span', { text: label })));
  }
  return card('How the hotkey works', hint('Hold to talk, or tap to start and tap to stop.'), el('div', {}, group));
}

// The speech model's line, from the window's one watch of the model: it
// hears every look, also the ones after a device change reloads the model.
function modelStatus(seam, nameLine, statusLine) {
  return seam.engine.subscribe((view) => {
    const s = view.status;
    if (s?.model) nameLine.textContent = s.model;
    switch (view.state) {
      case 'failed':
        statusLine.textContent = "The speech model didn't start. Open Home and press Retry.";
        break;
      case 'ready':
        statusLine.textContent = `Ready. ${plainDevice(s.device, s.gpuCompiled)}`;
        break;
      case 'downloading':
        statusLine.textContent = `Downloading, ${wholeMiB(view.received)} of ${wholeMiB(view.total)} MB. `
          + 'This happens once.';
        break;
      default:
        statusLine.textContent = 'Getting ready...';
    }
  });
}

// The choice the device segment draws for a stored value (older values such
// as "cuda" show as the graphics card).
const shownDevice = (value) => deviceSegment(value).querySelector('input:checked').value;

function modelCard({ seam, saver, onCleanup }) {
  const name = para('Parakeet v3');
  const status = hint('', { role: 'status' });
  let choice = null;
  // A saved device reloads the model; the shell's watch looks again.
  const saveDevice = saver('device', (stored) => choice.setValue(shownDevice(stored)));
  choice = deviceSegment(seam.config.device ?? 'auto', (device) => {
    saveDevice(device);
  }, 'settings-device');
  onCleanup(modelStatus(seam, name, status));
  return card('Speech model',
    name,
    hint('Turns your voice into text on this computer. It understands English and 24 other European languages, '
      + 'and works out which one you are speaking by itself.'),
    status,
    el('div', { class: 'field' }, el('label', { text: 'Run it on' }), el('div', {}, choice)),
    hint('Auto uses your graphics card when it can, and your processor when it can\'t. Changing this takes a few '
      + 'seconds while Wordwhirl restarts its listening.'));
}

function switchesCard(ctx) {
  // Called inside the press itself: that press lets the window start audio.
  const sounds = switchRow('Window sounds', 'Soft sounds in this window when a removal is confirmed or the speech '
    + 'model finishes loading. Saved on this computer.', soundEnabled(), (on) => setSound(on));
  ctx.onCleanup(sounds.cleanup);
  const list = styled(el('div', { class: 'list' },
    settingSwitch(ctx, 'sound_cues', 'Sound cues', 'Beep when recording starts, stops, or cancels.'),
    settingSwitch(ctx, 'strip_fillers', 'Strip fillers', 'Drop um, uh, and the other filler words.'),
    sounds.element), { margin: '-6px -10px' });
  return el('div', { class: 'card' }, list);
}

function commandButton(seam, notice, label, command) {
  const button = el('button', { type: 'button', class: 'btn', text: label });
  button.addEventListener('click', () => {
    seam.invoke(command, {}).catch((e) => notice.show(seam.explain(e)));
  });
  return buttonRow(button);
}

// When no program opened the autostart folder, the card says where it is,
// so that the desktop entry can still be put there. The card's own notice
// shows beside the button, where the user looks after pressing it.
const NOTHING_OPENED = /^could not open (.+): no program opened it/;

function autostartControls(seam) {
  const button = el('button', { type: 'button', class: 'btn', text: 'Open autostart folder' });
  const notice = errorNotice();
  button.addEventListener('click', () => {
    notice.clear();
    seam.invoke('startup_folder_open', {}).catch((e) => {
      const unopened = NOTHING_OPENED.exec(rawText(e));
      notice.show(unopened ? `Nothing opened your autostart folder. Open ${unopened[1]} in your file manager and `
        + 'put the desktop entry there.' : seam.explain(e));
    });
  });
  return el('div', { class: 'stack' }, buttonRow(button), notice.element);
}

function advancedCard(ctx, path) {
  const { seam, notice, saver } = ctx;
  const state = styled(el('span', { class: 'hint', text: 'Show', 'aria-hidden': 'true' }), { fontWeight: '400' });
  const toggle = styled(el('button', { type: 'button', 'aria-expanded': 'false', 'aria-controls': 'settings-advanced' },
    styled(el('span', { class: 'section-title', text: 'Advanced' }), { margin: '0' }), state), {
    display: 'flex', alignItems: 'center', justifyContent: 'space-between', width: '100%', padding: '0',
    border: '0', background: 'transparent', color: 'inherit', font: 'inherit', cursor: 'pointer',
  });

  const idleDot = settingSwitch(ctx, 'hud_idle_visible', 'Show the idle dot', 'A small dot on screen that shows '
    + 'Wordwhirl is ready. It hides after the time below.');

  const stored = seam.config.hud_idle_hide_s;
  const seconds = styled(el('input', { type: 'number', min: '0', step: '1', id: 'settings-hide-after', class: 'input' }),
    { width: '96px' });
  seconds.value = String(typeof stored === 'number' ? stored : HIDE_AFTER_DEFAULT);
  const saveSeconds = saver('hud_idle_hide_s');
  seconds.addEventListener('change', () => {
    const n = wholeSeconds(seconds.value);
    if (n === null) notice.show('Type a whole number of seconds, like 8.');
    else if (n < 0) notice.show('Type 0 or more seconds.');
    else saveSeconds(n);
  });

  const body = styled(el('div', { class: 'stack', id: 'settings-advanced', hidden: true },
    styled(el('div', { class: 'list' }, idleDot), { margin: '0 -10px' }),
    styled(el('div', { class: 'field' },
      el('label', { for: 'settings-hide-after', text: 'Hide the dot after this many seconds (0 keeps it showing)' }),
      seconds), { alignItems: 'flex-start' }),
    path,
    commandButton(seam, notice, 'Open the settings file', 'config_file_open')), { marginTop: '12px' });

  toggle.addEventListener('click', () => {
    body.hidden = !body.hidden;
    toggle.setAttribute('aria-expanded', String(!body.hidden));
    state.textContent = body.hidden ? 'Show' : 'Hide';
  });
  return el('section', { class: 'card', 'aria-label': 'Advanced' },
    styled(el('div', { class: 'card-head' }, toggle), { marginBottom: '0' }), body);
}

export function render(host, seam) {
  const notice = errorNotice();
  const cleanups = [];
  const { saver } = savesInOrder(seam, { saved: () => notice.clear(), failed: (e) => notice.show(seam.explain(e)) });
  const ctx = { seam, notice, saver, onCleanup: (fn) => cleanups.push(fn) };

  const mic = para('');
  const path = styled(hint(''), { overflowWrap: 'anywhere' });
  const updates = card('Updates');
  updatesCard(seam, updates.querySelector('.stack'));

  host.append(styled(el('div', { class: 'stack settings' },
    styled(el('h2', { class: 'section-title', text: 'Settings' }), { margin: '0' }),
    notice.element,
    hotkeyCard(ctx),
    modeCard(ctx),
    card('Microphone', mic, hint('Wordwhirl listens to the microphone your system uses by default. To use a '
      + "different one, change it in your system's sound settings.")),
    modelCard(ctx),
    switchesCard(ctx),
    card('Startup', hint('To start Wordwhirl when you sign in, put a desktop entry for it (a .desktop file) in '
      + 'your autostart folder. Wordwhirl never does this by itself.'), autostartControls(seam)),
    card('Privacy', styled(para('Everything stays on this computer.'), { color: 'var(--accent)' }),
      hint("Your voice is turned into text right here. Nothing is uploaded, there is no account, and Wordwhirl "
        + "doesn't track how you use it.")),
    updates,
    advancedCard(ctx, path)), { maxWidth: '680px' }));

  seam.invoke('settings_state_get', {}).then(
    (state) => {
      mic.textContent = state?.micName ?? '';
      path.textContent = state?.configPath ?? '';
    },
    (e) => notice.show(seam.explain(e)),
  );

  return function cleanup() {
    for (const fn of cleanups) fn();
  };
}
