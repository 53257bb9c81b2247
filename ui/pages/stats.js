// Stats: the lifetime totals of dictation, and the import of the history of
// older Brindle versions into them. Every number arrives ready to show.
import { el, addStyleSheet, errorNotice } from './dom.js';

const IMPORT_LABEL = 'Import older history';
const IMPORTING_LABEL = 'Importing...';

// `n` with en-US digit grouping and the singular or plural that follows it.
function counted(n, singular, plural) {
  return `${Number(n ?? 0).toLocaleString('en-US')} ${n === 1 ? singular : plural}`;
}

// The result sentence of an import report.
export function importLine(report) {
  if (!report || !report.files || !report.found) return 'No older history found on this computer.';
  if (!report.imported) {
    return `Nothing new: all ${counted(report.found, 'older dictation was', 'older dictations were')} already counted.`;
  }
  const line = `Imported ${counted(report.imported, 'older dictation', 'older dictations')} from ${counted(report.files, 'file', 'files')}.`;
  if (!report.duplicates) return line;
  return `${line} ${counted(report.duplicates, 'was', 'were')} already counted.`;
}

function tile(label) {
  const value = el('p', { class: 'stats-value' });
  const note = el('p', { class: 'count stats-note', hidden: true });
  const card = el('div', { class: 'card stats-tile' }, el('p', { class: 'stats-label', text: label }), value, note);
  return {
    card,
    set(valueText, noteText = '') {
      value.textContent = valueText ?? '';
      note.textContent = noteText ?? '';
      note.hidden = note.textContent === '';
    },
  };
}

function hero() {
  const number = el('p', { class: 'stats-number' });
  const label = el('p', { class: 'stats-words' });
  const since = el('p', { class: 'count stats-since' });
  return {
    element: el('div', { class: 'stats-hero' }, number, label, since),
    show(view) {
      number.textContent = view.wordsLabel ?? '';
      label.textContent = view.words === 1 ? 'word dictated' : 'words dictated';
      since.textContent = view.firstDay ? `Since ${view.firstDay}` : '';
    },
  };
}

function tiles() {
  const saved = tile('Time saved');
  const dictations = tile('Dictations');
  const spoken = tile('Time spoken');
  const days = tile('Days used');
  const streak = tile('Current streak');
  return {
    element: el('div', { class: 'stats-grid' }, saved.card, dictations.card, spoken.card, days.card, streak.card),
    show(view) {
      saved.set(view.savedLabel, view.savedNote);
      dictations.set(view.dictationsLabel);
      spoken.set(view.spokenLabel, view.spokenNote);
      days.set(String(Number(view.daysUsed ?? 0)));
      const longest = Number(view.longestStreak ?? 0);
      streak.set(view.streakLabel, `Longest: ${longest} ${longest === 1 ? 'day' : 'days'}`);
    },
  };
}

export function render(host, seam) {
  const removeStyleSheet = addStyleSheet(host, new URL('./stats.css', import.meta.url));
  const notice = errorNotice();
  const empty = el('p', { class: 'empty', text: 'Your first dictation starts the count.', hidden: true });
  const top = hero();
  const grid = tiles();
  const body = el('div', { class: 'stats-body', hidden: true }, top.element, grid.element);
  const button = el('button', { type: 'button', class: 'btn', text: IMPORT_LABEL });
  const result = el('p', { class: 'count stats-result', role: 'status', hidden: true });
  const importSection = el('section', { class: 'stats-import', 'aria-labelledby': 'stats-import-title' },
    el('h3', { id: 'stats-import-title', class: 'stats-import-title', text: 'Older history' }),
    el('p', {
      class: 'count',
      text: 'Adds dictations from older Brindle versions on this computer. Nothing already counted is added twice.',
    }),
    el('div', {}, button),
    result);
  host.append(el('div', { class: 'stats' },
    el('h2', { class: 'section-title', text: 'All time' }), notice.element, empty, body, importSection));

  const fail = (e) => notice.show(seam.explain(e));

  function showView(view) {
    if (!view) return;
    const none = !view.dictations;
    empty.hidden = !none;
    body.hidden = none;
    top.show(view);
    grid.show(view);
  }

  function showResult(text) {
    result.textContent = text;
    result.hidden = text === '';
  }

  button.addEventListener('click', () => {
    button.disabled = true;
    button.textContent = IMPORTING_LABEL;
    showResult('');
    seam.invoke('stats_import').then(
      (answer) => {
        showView(answer?.view);
        showResult(importLine(answer?.report));
        notice.clear();
      },
      fail,
    ).finally(() => {
      button.disabled = false;
      button.textContent = IMPORT_LABEL;
    });
  });

  const unsubscribe = seam.on('stats-changed', showView);

  seam.invoke('stats_state', {}).then(
    (view) => {
      showView(view);
      notice.clear();
    },
    fail,
  );

  return function cleanup() {
    unsubscribe();
    removeStyleSheet();
  };
}
