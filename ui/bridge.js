// The script bridge: the one door from Wordwhirl's pages to the native side.
//
// Contract with the host that serves these pages (it must hold before any of
// the page's own scripts run):
//
//   window.__WORDWHIRL__ = {
//     invoke(command, args) -> Promise
//       command: a snake_case command name ("config_get", "config_set", ...)
//       args:    a plain object of JSON values ({} when the command takes none)
//       The promise resolves to the command's JSON result (null included) or
//       rejects with the command's error text (a string).
//     listen(event, handler) -> Promise<() => void>
//       event:   a kebab-case event name ("config-changed", "bar-phase", ...)
//       handler: called once per emission with an event object { event, payload }
//                whose payload is the event's JSON data.
//       The promise resolves, once the subscription is in place, to a function
//       that removes it.
//   }
//
// The object is frozen by the host; pages never replace it. Without it (a page
// opened in an ordinary browser) the pages run in preview mode.

export const BRIDGE_NAME = '__WORDWHIRL__';

// The bridge object, or null outside the desktop application.
export function findBridge() {
  const bridge = globalThis[BRIDGE_NAME];
  if (bridge && typeof bridge.invoke === 'function' && typeof bridge.listen === 'function') {
    return bridge;
  }
  return null;
}
