// Two small interaction elements of the main window: the live-activity pill
// for background work (the speech model's download and start), and
// hold-to-confirm for danger buttons. Both sound through the window sounds,
// which stay silent until the user turns them on.
import { cue, prime } from './sound.js';

const WORD = { running: 'Working', success: 'Done', failed: 'Failed' };
const SUCCESS_SHOWN_MS = 2400;
const SLIDE_OUT_MS = 220;
const HOLD_MS = 1800;

function make(tag, className, props = {}) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  for (const [key, value] of Object.entries(props)) {
    if (key === 'text') node.textContent = value;
    else node.setAttribute(key, value);
  }
  return node;
}

// ---------------------------------------------------------------- the pill

// The pill floats over the page region, so the region keeps room for it:
// the root's --la-height follows the pill's height (0 while it is hidden)
// and the page's top padding grows by it (shell.css).
function reserveRoomFor(pill) {
  const room = new ResizeObserver(([entry]) => {
    document.documentElement.style.setProperty('--la-height', `${entry.borderBoxSize[0].blockSize}px`);
  });
  room.observe(pill);
}

function buildPill(onRetry, onDismiss) {
  const parts = {
    anchor: make('div', 'la-anchor'),
    sr: make('div', 'la-sr visually-hidden', { 'aria-live': 'polite' }),
    pill: make('div', 'la-pill'),
    dot: make('span', 'la-dot', { 'aria-hidden': 'true' }),
    text: make('div', 'la-text'),
    label: make('span', 'la-label'),
    detail: make('span', 'la-detail'),
    track: make('div', 'la-track', { role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100' }),
    fill: make('div', 'la-fill'),
    retry: make('button', 'btn', { type: 'button', 'data-act': 'retry', text: 'Retry' }),
    dismiss: make('button', 'btn la-x', { type: 'button', 'data-act': 'dismiss', 'aria-label': 'Dismiss status', text: '\u00d7' }),
  };
  parts.pill.hidden = true;
  parts.track.hidden = true;
  parts.retry.hidden = true;
  parts.dismiss.hidden = true;
  parts.track.append(parts.fill);
  parts.text.append(parts.label, parts.detail, parts.track);
  parts.pill.append(parts.dot, parts.text, parts.retry, parts.dismiss);
  parts.anchor.append(parts.sr, parts.pill);
  parts.retry.addEventListener('click', onRetry);
  parts.dismiss.addEventListener('click', onDismiss);
  document.body.append(parts.anchor);
  reserveRoomFor(parts.pill);
  return parts;
}

function createLiveActivity() {
  let parts = null;
  let activity = null;
  let retryFn = null;
  let hideTimer = null;

  function draw() {
    const { phase, label, detail, progress } = activity;
    parts.pill.dataset.phase = phase;
    parts.pill.setAttribute('aria-busy', String(phase === 'running'));
    parts.label.textContent = label;
    parts.detail.textContent = detail ? `${WORD[phase]}, ${detail}` : WORD[phase];
    const hasProgress = phase === 'running' && typeof progress === 'number';
    parts.track.hidden = !hasProgress;
    if (hasProgress) {
      const percent = Math.round(progress * 100);
      parts.fill.style.width = `${percent}%`;
      parts.track.setAttribute('aria-valuenow', String(percent));
    }
    parts.retry.hidden = !(phase === 'failed' && retryFn);
    parts.dismiss.hidden = phase === 'running';
  }

  function announce() {
    const { phase, label, detail } = activity;
    parts.sr.setAttribute('aria-live', phase === 'failed' ? 'assertive' : 'polite');
    parts.sr.textContent = `${label}: ${WORD[phase]}.${detail ? ` ${detail}` : ''}`;
  }

  function finish(phase, detail, cueName) {
    if (!activity) return;
    activity.phase = phase;
    if (detail !== undefined && detail !== null) activity.detail = detail;
    draw();
    announce();
    cue(cueName);
  }

  const pill = {
    get phase() {
      return activity?.phase ?? null;
    },

    start(label, detail = '', retry = null) {
      parts ??= buildPill(() => retryFn?.(), () => pill.dismiss());
      clearTimeout(hideTimer);
      retryFn = typeof retry === 'function' ? retry : null;
      const started = { label, detail, phase: 'running', progress: null };
      activity = started;
      parts.pill.hidden = false;
      draw();
      announce();
      requestAnimationFrame(() => {
        if (activity === started) parts.pill.classList.add('is-in');
      });
    },

    update(patch) {
      if (!activity) return;
      Object.assign(activity, patch);
      draw();
    },

    succeed(detail) {
      if (!activity) return;
      finish('success', detail, 'ready');
      hideTimer = setTimeout(() => pill.dismiss(), SUCCESS_SHOWN_MS);
    },

    fail(detail) {
      finish('failed', detail, 'error');
    },

    dismiss() {
      if (!parts) return;
      clearTimeout(hideTimer);
      parts.pill.classList.remove('is-in');
      activity = null;
      retryFn = null;
      hideTimer = setTimeout(() => {
        if (!parts.pill.classList.contains('is-in')) parts.pill.hidden = true;
      }, SLIDE_OUT_MS);
    },
  };
  return pill;
}

export const liveActivity = createLiveActivity();

// ---------------------------------------------------------------- hold to confirm

let holdButtons = 0;

const isHoldKey = (event) => event.key === ' ' || event.key === 'Enter';

// Turns a danger button into one that acts only after a hold of `duration`
// milliseconds; `onConfirm` runs once, when the hold completes.
export function holdToConfirm(btn, { label, doneLabel = 'Removed', duration = HOLD_MS, onConfirm } = {}) {
  holdButtons += 1;
  const hintId = `hold-hint-${holdButtons}`;
  const text = make('span', 'hold-label', { text: label });
  const fill = make('span', 'hold-fill', { 'aria-hidden': 'true', text: label });
  const hint = make('span', 'hold-sr visually-hidden', {
    id: hintId, text: `Press and hold for ${(duration / 1000).toFixed(1)} seconds to confirm.`,
  });
  btn.classList.add('hold');
  btn.replaceChildren(text, fill, hint);
  btn.setAttribute('aria-describedby', hintId);
  btn.title = 'Press and hold';

  let startedAt = 0;
  let frame = 0;
  let holding = false;
  let done = false;

  const paint = (share) => {
    fill.style.clipPath = `inset(0 ${100 - share * 100}% 0 0)`;
  };

  function confirm() {
    holding = false;
    done = true;
    btn.classList.replace('is-holding', 'is-done');
    text.textContent = doneLabel;
    fill.textContent = doneLabel;
    hint.textContent = 'Confirmed.';
    cue('tap', { emphasis: 'strong' });
    onConfirm?.();
  }

  function tick(now) {
    const share = Math.min(1, (now - startedAt) / duration);
    paint(share);
    if (share >= 1) confirm();
    else frame = requestAnimationFrame(tick);
  }

  function begin() {
    if (done || holding || btn.disabled) return;
    holding = true;
    btn.classList.add('is-holding');
    prime();
    startedAt = performance.now();
    frame = requestAnimationFrame(tick);
  }

  function cancel() {
    if (!holding) return;
    holding = false;
    cancelAnimationFrame(frame);
    btn.classList.remove('is-holding');
    paint(0);
  }

  paint(0);
  btn.addEventListener('pointerdown', (event) => {
    if (event.button !== 0 || done || holding || btn.disabled) return;
    btn.setPointerCapture?.(event.pointerId);
    begin();
  });
  for (const type of ['pointerup', 'pointercancel', 'pointerleave', 'blur']) btn.addEventListener(type, cancel);
  // A captured pointer reports no leave until it is released, so a hold also
  // ends when the pointer moves off the button.
  btn.addEventListener('pointermove', (event) => {
    const box = btn.getBoundingClientRect();
    const inside = event.clientX >= box.left && event.clientX <= box.right
      && event.clientY >= box.top && event.clientY <= box.bottom;
    if (!inside) cancel();
  });
  btn.addEventListener('keydown', (event) => {
    if (!isHoldKey(event)) return;
    event.preventDefault();
    if (!event.repeat) begin();
  });
  btn.addEventListener('keyup', (event) => {
    if (!isHoldKey(event)) return;
    event.preventDefault();
    cancel();
  });
  btn.addEventListener('contextmenu', (event) => event.preventDefault());
  return btn;
}
