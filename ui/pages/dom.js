// Small builders the main window's pages share: elements, the page's own
// style sheet and the error notice.
//
// The page contract. Each page of the main window is the module
// pages/<id>.js and exports `render(host, seam)`:
// - `host` is the element the page draws into, emptied by the shell before
//   the call.
// - `render` may return a clean-up function; the shell calls it once, before
//   the next page renders. Anything else it returns is ignored, and a page
//   that throws is replaced by its title with a hint.
// - `seam` is the page's only way to the native side, one object for the
//   life of the document:
//     config             the effective settings (the defaults with the user's
//                        settings file laid over them); replaced by every
//                        successful `set` and every `config-changed` event;
//                        `{}` while the settings file cannot be read. Read it,
//                        or replace it with what `set` resolved to; never
//                        change it in place.
//     defaults           the default settings (`{}` in the preview and when
//                        the settings could not be read).
//     captureArmed(on)   a key capture started (true) or ended (false), so
//                        the global hotkey pauses meanwhile; always resolves.
//     set(patch)         saves a partial change of the settings; resolves to
//                        the new settings, rejects with the error's text.
//     on(event, fn)      subscribes `fn` to a native event's payload; returns
//                        the function that unsubscribes.
//     invoke(cmd, args)  any other command: a promise of its result, rejected
//                        with the native error text.
//     explain(e)         the plain sentence to show for a failed call.
//     engine             the window's one watch of the speech model
//                        (engine_watch.js): `subscribe(fn)` hears each view
//                        of it and returns the function that unsubscribes;
//                        `retry()` loads the model again.
// - Settings go through `set`; the speech model's state through `engine`;
//   history, statistics and windows through `invoke` and `on`. A failure is
//   shown as `explain`'s sentence.
// - A page takes its colours from the design tokens and builds from the
//   shared classes and controls; it never changes the header or the
//   navigation.

// An element with `props` (class, text, booleans as properties, the rest as
// attributes) and `children` (nodes or plain text, never markup).
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = value;
    else if (typeof value === 'boolean') node[key] = value;
    else node.setAttribute(key, value);
  }
  node.append(...children);
  return node;
}

// Adds the style sheet at `url` to `host`; returns the function that removes it.
export function addStyleSheet(host, url) {
  const link = el('link', { rel: 'stylesheet', href: String(url) });
  host.append(link);
  return () => link.remove();
}

// The alert region a page shows a failed call in, hidden until then.
export function errorNotice() {
  const notice = el('div', { class: 'notice error', role: 'alert', hidden: true });
  return {
    element: notice,
    show(sentence) {
      notice.textContent = sentence;
      notice.hidden = false;
    },
    clear() {
      notice.textContent = '';
      notice.hidden = true;
    },
  };
}
