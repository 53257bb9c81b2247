// Small builders the main window's pages share: elements, the page's own
// style sheet and the error notice.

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
