// Enhance: the rewrite mode for dictated text, chosen on cards, and behind
// Advanced the address and model of the local rewrite service. The three
// settings are kept for later; today no dictation reads them.
import { el, addStyleSheet, errorNotice } from './dom.js';
import { savesInOrder } from './saves.js';

const HINT = 'Optional rewrite on this PC, before the text is pasted.';
const ENDPOINT_EXAMPLE = 'http://localhost:8080/v1';
const MODEL_EXAMPLE = 'qwen2.5:7b';

const text = (value) => (typeof value === 'string' ? value : '');

function modeCards(onChoose) {
  const group = el('div', { class: 'seg enhance-modes', role: 'radiogroup', 'aria-label': 'Enhance mode' });
  const empty = el('div', { class: 'empty', hidden: true },
    el('strong', { text: 'No enhance modes yet' }),
    el('span', { text: 'Wordwhirl could not list its rewrite modes. Dictation still works as usual.' }));

  return {
    elements: [group, empty],
    draw(rows, current) {
      group.replaceChildren(...rows.map((row) => {
        const input = el('input', { type: 'radio', name: 'enhance-mode', value: text(row?.modeId) });
        input.checked = input.value === current;
        input.addEventListener('change', () => {
          if (input.checked) onChoose(input.value);
        });
        return el('label', { class: 'enhance-card' }, input,
          el('span', { class: 'enhance-title', text: text(row?.label) }),
          el('span', { class: 'enhance-blurb', text: text(row?.blurb) }));
      }));
      group.hidden = rows.length === 0;
      empty.hidden = rows.length > 0;
    },
    // Checks the card of `mode` and no other.
    show(mode) {
      for (const input of group.querySelectorAll('input')) input.checked = input.value === mode;
    },
  };
}

function disclosure() {
  const state = el('span', { class: 'enhance-toggle-state', text: 'Show' });
  const button = el('button', {
    type: 'button', class: 'enhance-toggle', 'aria-expanded': 'false', 'aria-controls': 'enhance-advanced',
  }, el('span', { class: 'enhance-toggle-label', text: 'Advanced' }), state);
  const body = el('div', { class: 'enhance-advanced', id: 'enhance-advanced', hidden: true });
  button.addEventListener('click', () => {
    body.hidden = !body.hidden;
    button.setAttribute('aria-expanded', String(!body.hidden));
    state.textContent = body.hidden ? 'Show' : 'Hide';
  });
  return { button, body };
}

// A text field of one setting, saved as it stands when it loses the focus
// with a text other than the last one sent (the stored one until then).
function settingField(seam, saves, key, label, placeholder) {
  const id = key.replace('_', '-');
  const input = el('input', { type: 'text', id, class: 'input', placeholder, autocomplete: 'off', spellcheck: 'false' });
  input.value = text(seam.config[key]);
  let lastSent = input.value;
  let waiting = 0;

  input.addEventListener('blur', () => {
    const value = input.value;
    if (value === lastSent) return;
    lastSent = value;
    waiting += 1;
    saves.save({ [key]: value }).then((ok) => {
      waiting -= 1;
      if (ok !== false) return;
      const stored = text(seam.config[key]);
      if (waiting === 0) lastSent = stored;
      // Text typed since the failed save is the user's; it stays.
      if (input.value === value) input.value = stored;
    });
  });
  return el('div', { class: 'enhance-field' }, el('label', { for: id, text: label }), input);
}

export function render(host, seam) {
  const removeStyleSheet = addStyleSheet(document.head, 'pages/enhance.css');
  const notice = errorNotice();
  const saves = savesInOrder(seam, { failed: (e) => notice.show(seam.explain(e)) });

  const saveMode = saves.saver('enhance_mode', (stored) => cards.show(stored));
  const cards = modeCards((mode) => { saveMode(mode); });
  const advanced = disclosure();
  advanced.body.append(
    settingField(seam, saves, 'enhance_endpoint', 'Endpoint', ENDPOINT_EXAMPLE),
    settingField(seam, saves, 'enhance_model', 'Model', MODEL_EXAMPLE));

  host.append(el('div', { class: 'enhance-page' },
    el('p', { class: 'enhance-hint', text: HINT }),
    notice.element, ...cards.elements, advanced.button, advanced.body));

  seam.invoke('enhance_modes_list', {}).then(
    (rows) => cards.draw(Array.isArray(rows) ? rows : [], seam.config.enhance_mode),
    (e) => {
      notice.show(seam.explain(e));
      cards.draw([], seam.config.enhance_mode);
    },
  );

  return removeStyleSheet;
}
