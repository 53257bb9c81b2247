// The Appearance popover in the main window's header: the theme and colour
// scheme (kept in the settings so that both windows follow them, remembered
// in local storage for the next start, and painted on the native title bar),
// the projection size (this computer only) and the compact navigation.

const APPEARANCE_KEY = 'brn-appearance';
const PROJECTION_KEY = 'brn-projection';
const PROJECTION_ZOOM = 1.4;
const COMPACT_BELOW = 760;

const $ = (id) => document.getElementById(id);
const root = document.documentElement;
const prefersLight = matchMedia('(prefers-color-scheme: light)');

// Paints the title bar; none outside the desktop application.
let paintFrame = null;

function radios(name) {
  return document.querySelectorAll(`#appearance-panel input[name="${name}"]`);
}

// Shows `theme` and `scheme` as stored (missing or unknown values fall back:
// the Wordwhirl theme, the system's scheme) and remembers them as given.
export function applyAppearance(theme, scheme) {
  root.dataset.theme = theme === 'linear-precision' ? 'linear-precision' : 'brindle';
  root.dataset.scheme = scheme === 'light' || scheme === 'dark' ? scheme : prefersLight.matches ? 'light' : 'dark';
  for (const r of radios('theme')) r.checked = r.value === root.dataset.theme;
  const schemeChoice = scheme ? scheme : 'system';
  for (const r of radios('scheme')) r.checked = r.value === schemeChoice;
  try {
    localStorage.setItem(APPEARANCE_KEY, JSON.stringify([theme ?? null, scheme ?? null]));
  } catch {
    // Nothing is remembered without local storage.
  }
  if (paintFrame) {
    const style = getComputedStyle(root);
    paintFrame({
      caption: style.getPropertyValue('--canvas').trim(),
      text: style.getPropertyValue('--text').trim(),
      dark: root.dataset.scheme === 'dark',
    });
  }
}

function applyRememberedAppearance() {
  let stored;
  try {
    stored = localStorage.getItem(APPEARANCE_KEY);
  } catch {
    stored = null;
  }
  if (stored === null) {
    applyAppearance(null, null);
    return;
  }
  let pair = null;
  try {
    pair = JSON.parse(stored);
  } catch {
    pair = null;
  }
  if (Array.isArray(pair)) applyAppearance(pair[0], pair[1]);
  else applyAppearance('brindle', 'system');
}

function fitNav() {
  const zoom = root.dataset.projection === 'on' ? PROJECTION_ZOOM : 1;
  root.dataset.nav = window.innerWidth / zoom < COMPACT_BELOW ? 'compact' : 'full';
}

function setProjection(on) {
  root.dataset.projection = on ? 'on' : 'off';
  $('projection').checked = Boolean(on);
  try {
    localStorage.setItem(PROJECTION_KEY, on ? 'on' : 'off');
  } catch {
    // Projection stays for this document only.
  }
  fitNav();
}

function rememberedProjection() {
  try {
    return localStorage.getItem(PROJECTION_KEY) === 'on';
  } catch {
    return false;
  }
}

function wireControls(seam) {
  const control = document.querySelector('.appearance');
  const button = $('appearance-btn');
  const panel = $('appearance-panel');
  const note = $('appearance-note');
  const isOpen = () => !panel.hidden;

  const open = () => {
    panel.hidden = false;
    button.setAttribute('aria-expanded', 'true');
    note.textContent = '';
    panel.querySelector('input:checked')?.focus();
  };
  const close = () => {
    panel.hidden = true;
    button.setAttribute('aria-expanded', 'false');
  };

  button.addEventListener('click', () => (isOpen() ? close() : open()));
  control.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && isOpen()) {
      close();
      button.focus();
    }
  });
  // A blur with no new focus target (a click on a radio's label) keeps it open.
  control.addEventListener('focusout', (event) => {
    if (isOpen() && event.relatedTarget && !control.contains(event.relatedTarget)) close();
  });
  document.addEventListener('pointerdown', (event) => {
    if (isOpen() && !control.contains(event.target)) close();
  });

  $('projection').addEventListener('change', (event) => {
    setProjection(event.target.checked);
    note.textContent = 'Saved on this computer';
  });

  for (const name of ['theme', 'scheme']) {
    for (const radio of radios(name)) {
      radio.addEventListener('change', () => {
        if (!radio.checked) return;
        const previous = [seam.config.theme, seam.config.scheme];
        const next = name === 'theme' ? [radio.value, previous[1]] : [previous[0], radio.value];
        applyAppearance(...next);
        seam.set({ [name]: radio.value }).then(
          () => {
            note.textContent = 'Saved';
          },
          (e) => {
            applyAppearance(...previous);
            note.textContent = seam.explain(e);
          },
        );
      });
    }
  }

  prefersLight.addEventListener('change', () => applyAppearance(seam.config.theme, seam.config.scheme));
  window.addEventListener('resize', fitNav);
}

// Applies the remembered appearance and projection and wires the header's
// controls. A choice of theme or scheme is saved through `seam.set`; a
// failed save shows the stored pair again with `seam.explain`'s sentence.
// `frame` paints the native title bar ({caption, text, dark}); null when
// there is none.
export function startAppearance(seam, frame) {
  paintFrame = frame;
  applyRememberedAppearance();
  wireControls(seam);
  setProjection(rememberedProjection());
}
