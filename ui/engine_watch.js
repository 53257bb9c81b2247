// The speech model's state for the whole main window: one chain of
// `engine_status` looks, shared by the header, the activity pill, Home and
// Settings. It only reads; a look starts and reloads nothing.
//
// A chain looks once a second while the model loads or downloads, and ends
// when it is ready or has failed, or after two minutes of loading without a
// download (a download is progress, not a stall). `restart()` begins a new
// chain (the shell calls it at start and when a settings change reloads the
// model); `retry()` asks the native side to load again, then looks.
//
// Each answer reaches every subscriber as a view: { state, status }, where
// `status` is the answer itself and `state` one of
//   loading      no model yet, nothing downloading
//   downloading  `received` and `total` bytes of the model file so far
//   ready        the model runs (`status.device` says where)
//   failed       it did not start; `message` says why and what to do
//   stalled      still loading after two minutes
//   retrying     a Retry was asked for and its first look is pending

const LOOK_EVERY_MS = 1000;
const LOOKS_BEFORE_GIVING_UP = 120;
const LOOK_AFTER_RETRY_MS = 500;

// Bytes as the whole MiB the pages show ("212 of 463 MB").
export const wholeMiB = (bytes) => Math.round(bytes / 1048576);

// The view of one `engine_status` answer.
export function engineView(s) {
  if (s?.error) return { state: 'failed', status: s, message: String(s.error) };
  // An engine without its device was dropped between the two reads: a
  // reload has begun.
  if (s?.hasEngine && s.device) return { state: 'ready', status: s };
  if (Array.isArray(s?.download)) {
    const [received, total] = s.download;
    return { state: 'downloading', status: s, received, total };
  }
  return { state: 'loading', status: s ?? null };
}

// `invoke(command, args)` reaches the native side. A failed look ends its
// chain silently: subscribers keep the last view.
export function engineWatch(invoke) {
  const listeners = new Set();
  let view = null;
  let chain = 0;
  let timer = null;
  let tries = 0;

  function publish(next) {
    view = next;
    for (const fn of [...listeners]) fn(next);
  }

  function look(id) {
    invoke('engine_status', {}).then(
      (s) => {
        if (id !== chain) return;
        const next = engineView(s);
        if (next.state !== 'loading' && next.state !== 'downloading') {
          publish(next);
          return;
        }
        if (next.state === 'downloading') tries = 0;
        tries += 1;
        if (tries >= LOOKS_BEFORE_GIVING_UP) {
          publish({ state: 'stalled', status: next.status });
          return;
        }
        timer = setTimeout(() => look(id), LOOK_EVERY_MS);
        publish(next);
      },
      () => {},
    );
  }

  function begin() {
    chain += 1;
    clearTimeout(timer);
    timer = null;
    tries = 0;
    return chain;
  }

  return {
    get view() {
      return view;
    },
    // `fn` hears the current view at once (when there is one) and every
    // later one; returns the function that ends the subscription.
    subscribe(fn) {
      listeners.add(fn);
      if (view) fn(view);
      return () => listeners.delete(fn);
    },
    restart() {
      look(begin());
    },
    retry() {
      const id = begin();
      publish({ state: 'retrying', status: null });
      const next = () => {
        if (id === chain) timer = setTimeout(() => look(id), LOOK_AFTER_RETRY_MS);
      };
      invoke('engine_retry', {}).then(next, next);
    },
  };
}
