// Home: the speech model while it is not ready (with the Retry its messages
// name), today's dictations, searchable, each with Copy and Paste again, and
// the day's word count with the way to the all-time figures.
import { wholeMiB } from '../engine_watch.js';
import { el, addStyleSheet, errorNotice } from './dom.js';

const NO_MATCHES = 'No matches';
const NO_DICTATIONS = 'No dictations yet. Use your hotkey anywhere to talk.';
// "0m estimated typing time saved" on a fresh day would read as a failure.
const NOTHING_SAVED = /^0m\b/;

// What Home says about a model that is not ready, and whether it offers Retry.
function modelLine(view) {
  switch (view.state) {
    case 'failed':
      return [view.message, true];
    case 'stalled':
      return ['The speech model is still not ready after two minutes.', true];
    case 'downloading':
      return [`Downloading the speech model, ${wholeMiB(view.received)} of ${wholeMiB(view.total)} MB. `
        + 'This happens once.', false];
    default:
      return ['Getting the speech model ready...', false];
  }
}

// The card that shows the speech model until it runs; hidden while it does.
function modelCard(engine) {
  const line = el('p', { class: 'home-model-line' });
  const retry = el('button', { type: 'button', class: 'btn', text: 'Retry', hidden: true });
  retry.addEventListener('click', () => engine.retry());
  const card = el('section', { class: 'card home-model', 'aria-labelledby': 'home-model-title', hidden: true },
    el('h3', { class: 'section-title', id: 'home-model-title', text: 'Speech model' }),
    el('div', { role: 'status' }, line), el('div', { class: 'cluster' }, retry));
  const show = (view) => {
    card.hidden = view.state === 'ready';
    if (card.hidden) return;
    const [text, offersRetry] = modelLine(view);
    line.textContent = text;
    retry.hidden = !offersRetry;
    card.dataset.state = view.state;
  };
  return { element: card, unsubscribe: engine.subscribe(show) };
}

function footerLines() {
  const words = el('p', { class: 'count home-words' });
  const saved = el('p', { class: 'count home-saved', hidden: true });
  const link = el('a', { class: 'home-stats-link', href: '#stats', text: 'See all-time stats' });
  return { words, saved, element: el('footer', { class: 'home-footer' }, words, saved, link) };
}

function card(row, { copy, pasteAgain }) {
  const copyButton = el('button', { type: 'button', class: 'btn', text: 'Copy' });
  const pasteButton = el('button', { type: 'button', class: 'btn', text: 'Paste again' });
  copyButton.addEventListener('click', () => copy(row.rawText));
  pasteButton.addEventListener('click', () => pasteAgain(row.rawText));
  return el('article', { class: 'card home-card' },
    el('p', { class: 'home-quote', text: row.quote ?? '' }),
    el('p', { class: 'home-meta', text: row.meta ?? '' }),
    el('div', { class: 'cluster home-actions' }, copyButton, pasteButton));
}

export function render(host, seam) {
  const removeStyleSheet = addStyleSheet(host, new URL('./home.css', import.meta.url));
  const notice = errorNotice();
  const search = el('input', {
    type: 'search', id: 'home-search', class: 'input home-search', placeholder: 'Search', autocomplete: 'off',
  });
  const list = el('div', { class: 'home-list' });
  const empty = el('p', { class: 'empty', hidden: true });
  const footer = footerLines();
  const model = modelCard(seam.engine);
  host.append(el('div', { class: 'home' }, model.element,
    el('h2', { class: 'section-title', text: 'Today' }),
    el('label', { class: 'visually-hidden', for: 'home-search', text: 'Search' }),
    search, notice.element, list, empty, footer.element));

  let filtering = false;
  let pendingSearch = null;

  // The notice names the command before a native error text, so the console
  // line says which call failed.
  const fail = (cmd) => (e) => notice.show(seam.explain(typeof e === 'string' ? `${cmd}: ${e}` : e));

  const actions = {
    copy: (text) => seam.invoke('history_copy', { text }).catch(fail('history_copy')),
    pasteAgain: (text) => seam.invoke('history_paste_again', { text }).catch(fail('history_paste_again')),
  };

  function showRows(rows) {
    list.replaceChildren();
    if (!Array.isArray(rows) || rows.length === 0) {
      list.hidden = true;
      empty.textContent = filtering ? NO_MATCHES : NO_DICTATIONS;
      empty.hidden = false;
      return;
    }
    empty.hidden = true;
    list.hidden = false;
    list.append(...rows.map((row) => card(row, actions)));
  }

  function showFooter(view) {
    if (!view) return;
    footer.words.textContent = view.wordsLine ?? '';
    const saved = String(view.savedLine ?? '');
    footer.saved.textContent = NOTHING_SAVED.test(saved) ? '' : saved;
    footer.saved.hidden = footer.saved.textContent === '';
  }

  function showView(view) {
    showFooter(view);
    showRows(view?.rows);
  }

  function runSearch() {
    pendingSearch = null;
    seam.invoke('history_set_query', { query: search.value }).then(
      (view) => {
        notice.clear();
        showRows(view?.rows);
        if (view?.wordsLine || view?.savedLine) showFooter(view);
      },
      fail('history_set_query'),
    );
  }

  search.addEventListener('input', () => {
    filtering = search.value.trim() !== '';
    clearTimeout(pendingSearch);
    // A burst of input events within one task sends one query.
    pendingSearch = setTimeout(runSearch, 0);
  });

  const unsubscribe = seam.on('history-changed', showView);

  seam.invoke('history_state', {}).then(
    (view) => {
      notice.clear();
      showView(view);
    },
    (e) => {
      fail('history_state')(e);
      showRows([]);
    },
  );

  return function cleanup() {
    clearTimeout(pendingSearch);
    unsubscribe();
    model.unsubscribe();
    removeStyleSheet();
  };
}
