// Self-updating as the main window sees it: a quiet check shortly after
// launch, the prompt that offers a newer version and installs it with its
// download progress, and the Updates card of the Settings page. Checking
// only reports; nothing is installed until the user presses Update. The
// failure texts of update_check and update_install are sentences the native
// side wrote for the user, so they are shown as they come.
import { openModal } from './controls.js';
import { rawText } from './explain.js';
import { el } from './pages/dom.js';

const LAUNCH_DELAY_MS = 4000;
const MIB = 1048576;

// At most one prompt at a time.
let open = false;

const megabytes = (bytes) => (Number(bytes) / MIB).toFixed(1);

// The status line for one update-progress payload.
export function progressLine({ got, total }) {
  return total ? `Downloading, ${megabytes(got)} of ${megabytes(total)} MB` : `Downloading, ${megabytes(got)} MB`;
}

export function checkForUpdates(seam) {
  return seam.invoke('update_check', {});
}

// The launch check: silent unless it finds an update; a failure goes to the
// console only (the Settings card is where a failure is shown).
export function offerUpdateOnLaunch(seam, live, delayMs = LAUNCH_DELAY_MS) {
  if (!live) return;
  setTimeout(() => {
    checkForUpdates(seam).then(
      (view) => {
        if (view?.available) showUpdatePrompt(seam, view);
      },
      (e) => console.warn('[wordwhirl] update check', rawText(e)),
    );
  }, delayMs);
}

export function showUpdatePrompt(seam, view) {
  const available = view?.available;
  if (open || !available) return;
  open = true;

  let busy = false;
  let downloading = false;
  let unsubscribe = null;
  const stopListening = () => {
    downloading = false;
    unsubscribe?.();
    unsubscribe = null;
  };

  const title = el('h2', { class: 'section-title', id: 'upd-title', text: `Wordwhirl ${available.version} is available. Update now?` });
  const status = el('p', { class: 'hint', role: 'status', 'aria-live': 'polite' });
  const body = el('div', { class: 'stack' },
    el('p', { class: 'hint', text: `You're on Wordwhirl ${view.current}. Wordwhirl closes, updates, and opens again by itself.` }));
  if (typeof available.notes === 'string' && available.notes !== '') {
    // Release notes arrive from the update server: plain text, line breaks kept.
    const notes = el('p', { text: available.notes });
    notes.style.margin = '0';
    notes.style.whiteSpace = 'pre-line';
    body.append(notes);
  }
  body.append(status);
  const later = el('button', { type: 'button', class: 'btn', text: 'Later' });
  const update = el('button', { type: 'button', class: 'btn primary', text: 'Update' });

  const closeFrame = openModal({
    titleId: 'upd-title',
    controls: 'button',
    build: (dialog) => dialog.append(title, body, el('div', { class: 'onb-actions' }, later, update)),
    onEscape: close,
  });

  function close() {
    if (busy) return;
    stopListening();
    open = false;
    closeFrame();
  }

  function install() {
    busy = true;
    later.disabled = true;
    update.disabled = true;
    status.textContent = 'Downloading...';
    downloading = true;
    // An event that comes after the install settled changes nothing.
    unsubscribe = seam.on('update-progress', (progress) => {
      if (downloading && progress) status.textContent = progressLine(progress);
    });
    seam.invoke('update_install', {}).then(
      () => {
        stopListening();
        status.textContent = 'Installing. Wordwhirl will open again in a moment.';
      },
      (e) => {
        stopListening();
        busy = false;
        title.textContent = "The update didn't finish";
        status.textContent = rawText(e);
        update.remove();
        later.textContent = 'Close';
        later.disabled = false;
        later.focus();
      },
    );
  }

  later.addEventListener('click', close);
  update.addEventListener('click', install);
  update.focus();
}

// Fills the Settings page's Updates card: the running version, the button
// that checks, and the line that tells how the check went.
export function updatesCard(seam, card) {
  const version = el('p', { class: 'upd-version', text: "You're on Wordwhirl." });
  version.style.margin = '0';
  const button = el('button', { type: 'button', class: 'btn', text: 'Check for updates' });
  const status = el('p', { class: 'hint', role: 'status', 'aria-live': 'polite' });
  card.append(version, el('div', { class: 'cluster' }, button), status);

  const showVersion = (v) => {
    if (typeof v === 'string' && v !== '') version.textContent = `You're on Wordwhirl ${v}.`;
  };
  seam.invoke('update_current', {}).then(showVersion, () => {});

  button.addEventListener('click', () => {
    button.disabled = true;
    status.textContent = 'Checking...';
    checkForUpdates(seam)
      .then(
        (view) => {
          showVersion(view?.current);
          if (view?.available) {
            status.textContent = `Wordwhirl ${view.available.version} is available.`;
            showUpdatePrompt(seam, view);
          } else {
            status.textContent = 'Wordwhirl is up to date.';
          }
        },
        (e) => {
          status.textContent = rawText(e);
        },
      )
      .finally(() => {
        button.disabled = false;
      });
  });
}
