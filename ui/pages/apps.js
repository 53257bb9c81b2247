// Apps: per-program profiles in `app_profiles` (file name of the executable
// -> whether text is pasted into it, and its enhance mode), added from the
// program in front, changed in place and removed with a hold. The profiles
// are kept for later; today no dictation reads them.
import { holdToConfirm } from '../polish.js';
import { el, addStyleSheet, errorNotice } from './dom.js';
import { savesInOrder } from './saves.js';

const INTRO = 'Each program can paste and enhance its own way. Programs are listed by file name, like notepad.exe.';
const MODES_FAILED = 'Wordwhirl could not list its enhance modes. Paste choices still work.';
const NOT_SEEN = "Couldn't see which program you were using. Try again.";
const NO_FOREGROUND = "Couldn't see the foreground app.";
const PASTE_CHOICES = [['Auto-paste', true], ['Clipboard only', false]];

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const profilesOf = (config) => (isObject(config.app_profiles) ? config.app_profiles : {});
const profileIn = (profiles, exe) => (isObject(profiles[exe]) ? profiles[exe] : {});
const modeOf = (profile) => (typeof profile.enhance_mode === 'string' ? profile.enhance_mode : 'off');

// A segmented choice; `choices` are [label, value] pairs, `onChoose(value)`
// hears a choice.
function segment(name, kind, accessibleName, choices, current, onChoose) {
  const group = el('div', { class: 'seg', role: 'radiogroup', 'aria-label': accessibleName });
  choices.forEach(([label, value], index) => {
    const input = el('input', { type: 'radio', name, value: String(index), 'data-kind': kind });
    input.checked = value === current;
    input.addEventListener('change', () => {
      if (input.checked) onChoose(value);
    });
    group.append(el('label', {}, input, el('span', { text: label })));
  });
  return group;
}

export function render(host, seam) {
  const removeStyleSheet = addStyleSheet(document.head, 'pages/apps.css');
  const notice = errorNotice();
  const saves = savesInOrder(seam, { failed: (e) => notice.show(seam.explain(e)) });
  let modes = [{ modeId: 'off', label: 'Off' }];
  let labels = {};

  const addButton = el('button', { type: 'button', class: 'btn primary apps-add', text: 'Add current app' });
  const empty = el('div', { class: 'empty' },
    el('strong', { text: 'No app profiles yet' }),
    el('span', { text: 'Add an app to give it its own paste and enhance choices.' }));
  const count = el('p', { class: 'count apps-count', 'aria-live': 'polite' });
  const list = el('div', { class: 'list apps-list' });
  host.append(el('div', { class: 'apps-page' },
    el('p', { class: 'apps-intro', text: INTRO }), notice.element, addButton, empty, count, list));

  // Saves a change of the whole object, made from the settings the save
  // before it answered with. Once no save waits, the list is drawn again
  // from the saved settings, unless the last save failed: then the choices
  // stay as the user left them.
  let undrawn = false;
  function change(next) {
    return saves.save((config) => {
      const profiles = next(profilesOf(config), config);
      return profiles ? { app_profiles: profiles } : null;
    }).then((ok) => {
      undrawn ||= ok === true;
      if (undrawn && ok !== false && saves.waiting() === 0) draw();
      return ok;
    });
  }

  // A change of one profile; nothing when it has been removed meanwhile.
  const changeProfile = (exe, fields) => change((profiles) => (Object.hasOwn(profiles, exe)
    ? { ...profiles, [exe]: { ...profileIn(profiles, exe), ...fields } } : null));

  function removeButton(exe) {
    const button = el('button', { type: 'button', class: 'btn danger', 'aria-label': `Hold to remove ${exe}` });
    return holdToConfirm(button, {
      label: 'Hold to remove',
      onConfirm: () => {
        change((profiles) => {
          const rest = { ...profiles };
          delete rest[exe];
          return rest;
        }).then((ok) => {
          // A failed removal gets a button that can be held again.
          if (ok === false && button.isConnected) button.replaceWith(removeButton(exe));
        });
      },
    });
  }

  function row(exe, profile, index) {
    const name = typeof labels[exe] === 'string' && labels[exe] !== '' ? labels[exe] : exe;
    const modeChoices = modes.map((m) => [String(m?.label ?? ''), m?.modeId]);
    return el('div', { class: 'card apps-row', 'data-exe': exe },
      el('div', { class: 'apps-head' }, el('span', { class: 'apps-name', text: name }), removeButton(exe)),
      segment(`apps-paste-${index}`, 'paste', `Paste mode for ${exe}`, PASTE_CHOICES, profile.autotype !== false,
        (autotype) => changeProfile(exe, { autotype })),
      segment(`apps-mode-${index}`, 'mode', `Enhance mode for ${exe}`, modeChoices, modeOf(profile),
        (mode) => changeProfile(exe, { enhance_mode: mode })));
  }

  // Draws the list from the settings; a radio that had the focus keeps it.
  function draw() {
    undrawn = false;
    const focused = document.activeElement;
    const held = list.contains(focused) && focused.matches('input[type="radio"]')
      ? [focused.closest('.apps-row').dataset.exe, focused.dataset.kind, focused.value] : null;
    const entries = Object.entries(profilesOf(seam.config));
    empty.hidden = entries.length > 0;
    count.hidden = entries.length === 0;
    count.textContent = `${entries.length} ${entries.length === 1 ? 'app' : 'apps'}`;
    list.replaceChildren(...entries.map(([exe, profile], index) => row(exe, isObject(profile) ? profile : {}, index)));
    if (held) {
      const [exe, kind, value] = held;
      [...list.children].find((r) => r.dataset.exe === exe)
        ?.querySelector(`input[data-kind="${kind}"][value="${value}"]`)?.focus();
    }
  }

  async function addCurrentApp() {
    notice.clear();
    let answer;
    try {
      answer = await seam.invoke('apps_foreground_exe', {});
    } catch (e) {
      console.warn('[wordwhirl]', e);
      notice.show(NOT_SEEN);
      return;
    }
    const exe = answer?.exe;
    if (typeof exe !== 'string' || exe === '') {
      notice.show(NO_FOREGROUND);
      return;
    }
    await change((profiles, config) => {
      if (Object.hasOwn(profiles, exe)) {
        notice.show(`${exe} is already listed.`);
        return null;
      }
      const enhance = typeof config.enhance_mode === 'string' ? config.enhance_mode : 'off';
      return { ...profiles, [exe]: { autotype: config.autotype !== false, enhance_mode: enhance } };
    });
  }
  addButton.addEventListener('click', addCurrentApp);

  draw();
  seam.invoke('apps_labels', {}).then((answer) => {
    labels = isObject(answer) ? answer : {};
    draw();
  }, () => {});
  seam.invoke('enhance_modes_list', {}).then(
    (rows) => {
      if (Array.isArray(rows) && rows.length > 0) modes = rows;
    },
    (e) => {
      console.warn('[wordwhirl]', e);
      notice.show(MODES_FAILED);
    },
  ).then(draw);

  return removeStyleSheet;
}
