// The first-run dialog: pick the hotkey, choose where speech runs, try a
// dictation. Finishing it, skipping it or pressing Escape stores `onboarded`,
// so it comes once; a failed store only means it comes again next launch.
import { deviceSegment, keyCapture, openModal, plainDevice } from './controls.js';
import { el } from './pages/dom.js';

const STEPS = 3;

// The hint under a hotkey capture control.
export function hotkeyHint(defaults) {
  const hint = 'Click the key, then press the one you want. Esc cancels.';
  const key = defaults?.hotkey;
  return typeof key === 'string' && key !== '' ? `${hint} The default is ${key.toUpperCase()}.` : hint;
}

// The key shown: the setting, else the native default. The dialog never
// names a key of its own.
const currentHotkey = (seam) => seam.config.hotkey || seam.defaults?.hotkey || '';

// Opens the dialog on a first run. Not in the preview, and not after the
// settings failed to load: every save would fail, and the dialog would hide
// the banner that says why.
export function maybeOnboard(seam, live) {
  const config = seam.config ?? {};
  if (!live || config.onboarded === true || Object.keys(config).length === 0) return;
  openDialog(seam);
}

function line(text) {
  const p = el('p', { text });
  p.style.margin = '0';
  return p;
}

function hotkeyStep(content, seam) {
  const capture = el('button', { type: 'button', class: 'btn onb-focus' });
  const status = el('p', { class: 'hint', role: 'status', text: hotkeyHint(seam.defaults) });
  content.append(
    line('Hold this key anywhere to talk. Let go and the words appear where your cursor is.'),
    el('div', { class: 'cluster' }, capture),
    status,
  );
  return keyCapture(capture, {
    value: currentHotkey(seam),
    onArm: seam.captureArmed,
    onChange: (key) => seam.set({ hotkey: key }).then(
      () => {
        status.textContent = `Hotkey set to ${key.toUpperCase()}. It works right away.`;
        return true;
      },
      (e) => {
        status.textContent = seam.explain(e);
        return false;
      },
    ),
  });
}

function deviceStep(content, seam) {
  const found = el('p', { class: 'hint', role: 'status', text: 'Looking for your graphics card...' });
  // A failed save leaves the choice as clicked; the line says why.
  const choice = deviceSegment(seam.config.device ?? 'auto', (device) => {
    seam.set({ device }).catch((e) => {
      found.textContent = seam.explain(e);
    });
  }, 'onb-device');
  content.append(
    line('Wordwhirl can turn speech into text on your graphics card or on your processor.'),
    el('div', {}, choice),
    found,
    el('p', {
      class: 'hint',
      text: "The graphics card is faster. The processor works on every computer, just slower on long dictation. "
        + "Auto tries the graphics card first and switches by itself if it can't.",
    }),
  );
  let shown = true;
  seam.invoke('gpu_name', {}).then(
    (name) => {
      if (!shown) return;
      found.textContent = typeof name === 'string' && name !== ''
        ? `Found: ${name}` : 'No graphics card found. Wordwhirl will use the processor.';
    },
    () => {
      if (shown) found.textContent = '';
    },
  );
  return () => {
    shown = false;
  };
}

// Whether an insertion put the text into the focused window.
const typedInto = (report) => report?.ok === true && report.method !== 'clipboard-only';

function testStep(content, seam) {
  const key = currentHotkey(seam).toUpperCase();
  const instruction = seam.config.toggle_mode === true
    ? `Click the box, tap ${key}, say a sentence, tap ${key} again.`
    : `Click the box, hold ${key}, say a sentence, then let go.`;
  const box = el('textarea', {
    class: 'input onb-focus', rows: '3', 'aria-label': 'Test dictation result', placeholder: 'Your words show up here.',
  });
  // The shared input class is one line high; the box keeps its three rows.
  box.style.height = 'auto';
  box.style.padding = '6px 10px';
  const status = el('p', { class: 'hint', role: 'status', text: 'Getting speech ready...' });
  content.append(line(instruction), box, status);

  // Readiness comes from the window's one watch of the speech model.
  const unwatch = seam.engine.subscribe((view) => {
    if (view.state === 'failed') {
      status.textContent = 'Speech could not start. You can still finish setup and check Settings.';
    } else if (view.state === 'ready') {
      status.textContent = `Ready. ${plainDevice(view.status.device, view.status.gpuCompiled)}`;
    }
  });

  // The native side types the dictation where the focus is. Only when that
  // was not this box (or nothing was typed) does the box get the text here,
  // so that it never holds it twice.
  const unsubscribe = seam.on('hold-ended', (ended) => {
    if (typeof ended?.text === 'string' && ended.text !== '') {
      const typedHere = document.hasFocus() && document.activeElement === box && typedInto(ended.report);
      if (!typedHere) box.value = ended.text;
      status.textContent = `Heard: "${ended.text}"`;
    } else if (ended?.too_short === true) {
      status.textContent = 'That was too short. Hold the key a little longer.';
    }
  });

  return () => {
    unwatch();
    unsubscribe();
  };
}

const STEP_VIEWS = [
  { title: 'Pick your hotkey', build: hotkeyStep },
  { title: 'Choose how Wordwhirl listens', build: deviceStep },
  { title: 'Try it', build: testStep },
];

function openDialog(seam) {
  let dialog = null;
  let stepCleanup = null;
  let finished = false;

  // Tab stops of the dialog: a radio group is one stop, its checked radio.
  const close = openModal({
    titleId: 'onb-title',
    controls: 'button, input:not([type="radio"]), input[type="radio"]:checked, textarea',
    build: (d) => {
      dialog = d;
    },
    onEscape: finish,
  });

  function runCleanup() {
    const cleanup = stepCleanup;
    stepCleanup = null;
    cleanup?.();
  }

  function finish() {
    if (finished) return;
    finished = true;
    runCleanup();
    seam.set({ onboarded: true }).catch(() => {});
    close();
  }

  function show(index) {
    runCleanup();
    dialog.replaceChildren();
    const view = STEP_VIEWS[index];
    const content = el('div', { class: 'stack' });
    const last = index === STEPS - 1;
    const skip = el('button', { type: 'button', class: 'btn', text: 'Skip setup' });
    const primary = el('button', { type: 'button', class: 'btn primary', text: last ? 'Done' : 'Next' });
    const actions = el('div', { class: 'onb-actions' }, skip);
    if (index > 0) {
      const back = el('button', { type: 'button', class: 'btn', text: 'Back' });
      back.addEventListener('click', () => show(index - 1));
      actions.append(back);
    }
    actions.append(primary);
    skip.addEventListener('click', finish);
    primary.addEventListener('click', () => (last ? finish() : show(index + 1)));

    dialog.append(
      el('p', { class: 'hint', text: `Step ${index + 1} of ${STEPS}` }),
      el('h2', { class: 'section-title', id: 'onb-title', text: view.title }),
      content,
      actions,
    );
    stepCleanup = view.build(content, seam) ?? null;
    (dialog.querySelector('input[type="radio"]:checked, .onb-focus') ?? primary).focus();
  }

  show(0);
}
