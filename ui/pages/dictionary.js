// Dictionary: the user's word fixes (`replacements`: what Wordwhirl types ->
// what the user meant, in the order the user added them, which is the order
// they apply in), and the older word list (`vocabulary`), which today's
// speech model ignores and which the user can only empty here.
import { el, errorNotice } from './dom.js';
import { savesInOrder } from './saves.js';

const INTRO = 'When a word keeps coming out wrong, add what Wordwhirl types and what you meant. '
  + 'Wordwhirl fixes it every time after that.';
const OLD_LIST_HINT = "Not used. These words were saved by an earlier version of Wordwhirl, and today's speech model "
  + 'ignores them. If one of them keeps coming out wrong, add it as a word fix above. You can remove them here.';

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const isPair = (v) => Array.isArray(v) && v.length === 2 && v.every((t) => typeof t === 'string');

// The fixes as [phrase, replacement] pairs in their order. The native side
// sends them so (an object would put a phrase such as "4" first); an object
// is read in its own order.
function fixesOf(config) {
  const fixes = config.replacements;
  if (Array.isArray(fixes)) return fixes.filter(isPair);
  return isObject(fixes) ? Object.entries(fixes) : [];
}

// `fixes` with `phrase` fixed to `replacement`: an existing phrase keeps its
// place, a new one goes to the end.
function withFix(fixes, phrase, replacement) {
  const at = fixes.findIndex(([p]) => p === phrase);
  if (at < 0) return [...fixes, [phrase, replacement]];
  return fixes.map((pair, i) => (i === at ? [phrase, replacement] : pair));
}

const wordsOf = (config) => (Array.isArray(config.vocabulary) ? config.vocabulary : []);
const sameWords = (a, b) => a.length === b.length && a.every((w, i) => w === b[i]);

// The words an earlier version saved: the list, unless it is the default
// one, which a fresh install has and nobody saved.
function oldWordsOf(seam) {
  const words = wordsOf(seam.config);
  return sameWords(words, wordsOf(seam.defaults ?? {})) ? [] : words;
}

// A section title followed by its count, or by nothing when there is none.
function titleWithCount(title, text) {
  const count = el('span', { class: 'count' });
  const heading = el('h2', { class: 'section-title' }, text, ' ', count);
  title.replaceChildren(heading);
  return (n) => { count.textContent = n > 0 ? String(n) : ''; };
}

// After a removal the focus goes to the control now at the same position,
// else to the last one, else to `fallback`.
function focusAt(controls, index, fallback) {
  const target = controls[index] ?? controls[controls.length - 1] ?? fallback;
  target.focus();
}

function field(label, id, placeholder) {
  const input = el('input', { type: 'text', id, class: 'input', placeholder, autocomplete: 'off', spellcheck: 'false' });
  return { input, element: el('div', { class: 'field' }, el('label', { for: id, text: label }), input) };
}

export function render(host, seam) {
  const notice = errorNotice();
  const typed = field('Wordwhirl types', 'dict-typed', 'git hub');
  const meant = field('You meant', 'dict-meant', 'GitHub');
  const addButton = el('button', { type: 'button', class: 'btn primary', text: 'Add fix', disabled: true });
  const addRow = el('div', { class: 'cluster dict-add' }, typed.element, meant.element, addButton);
  addRow.style.alignItems = 'flex-end';
  const fixesEmpty = el('div', { class: 'empty' },
    el('strong', { text: 'No word fixes yet' }),
    el('span', { text: 'Type what Wordwhirl wrote and what you meant, then press Add fix.' }));
  const fixList = el('div', { class: 'list dict-fixes' });
  const fixesHead = el('div');
  const fixesCount = titleWithCount(fixesHead, 'Word fixes');
  const fixesSection = el('section', { class: 'section' }, fixesHead,
    el('p', { class: 'hint', text: "Capital letters don't matter, and only whole words are changed." }),
    addRow, fixesEmpty, fixList);
  fixesSection.querySelector('.hint').style.marginBottom = '10px';
  addRow.style.marginBottom = '12px';

  const chips = el('div', { class: 'cluster dict-words' });
  const wordsHead = el('div');
  const wordsCount = titleWithCount(wordsHead, 'Old word list');
  const wordsSection = el('section', { class: 'section' }, wordsHead, el('p', { class: 'hint', text: OLD_LIST_HINT }), chips);
  wordsSection.querySelector('.hint').style.marginBottom = '10px';

  host.append(el('div', { class: 'stack dict' }, el('div', { class: 'dict-intro', text: INTRO }), notice.element,
    fixesSection, wordsSection));

  const { save } = savesInOrder(seam, { saved: () => notice.clear(), failed: (e) => notice.show(seam.explain(e)) });

  function drawFixes() {
    const fixes = fixesOf(seam.config);
    fixesCount(fixes.length);
    fixesEmpty.hidden = fixes.length > 0;
    fixList.replaceChildren(...fixes.map(([phrase, replacement], index) => {
      const text = el('span', { class: 'dict-pair', text: `${phrase}  ->  ${replacement}` });
      text.style.whiteSpace = 'pre-wrap';
      text.style.flex = '1';
      const remove = el('button', {
        type: 'button', class: 'btn', text: 'Remove', 'aria-label': `Remove the fix ${phrase} to ${replacement}`,
      });
      remove.addEventListener('click', () => removeFix(phrase, index));
      return el('div', { class: 'row' }, text, remove);
    }));
  }

  function drawWords() {
    const words = oldWordsOf(seam);
    wordsCount(words.length);
    wordsSection.hidden = words.length === 0;
    chips.replaceChildren(...words.map((word, index) => {
      const remove = el('button', { type: 'button', text: 'x', 'aria-label': `Remove ${word}` });
      remove.addEventListener('click', () => removeWord(word, index));
      return el('span', { class: 'chip' }, String(word), remove);
    }));
  }

  const canAdd = () => typed.input.value.trim() !== '' && meant.input.value.trim() !== '';

  async function addFix() {
    const phrase = typed.input.value.trim();
    const replacement = meant.input.value.trim();
    if (phrase === '' || replacement === '') return;
    if (!(await save((config) => ({ replacements: withFix(fixesOf(config), phrase, replacement) })))) return;
    typed.input.value = '';
    meant.input.value = '';
    addButton.disabled = true;
    drawFixes();
    typed.input.focus();
  }

  async function removeFix(phrase, index) {
    const without = (config) => ({ replacements: fixesOf(config).filter(([p]) => p !== phrase) });
    if (!(await save(without))) return;
    drawFixes();
    focusAt(fixList.querySelectorAll('button'), index, typed.input);
  }

  async function removeWord(word, index) {
    if (!(await save((config) => ({ vocabulary: wordsOf(config).filter((w) => w !== word) })))) return;
    drawWords();
    focusAt(chips.querySelectorAll('button'), index, typed.input);
  }

  for (const input of [typed.input, meant.input]) {
    input.addEventListener('input', () => { addButton.disabled = !canAdd(); });
    input.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') addFix();
    });
  }
  addButton.addEventListener('click', addFix);

  drawFixes();
  drawWords();
}
