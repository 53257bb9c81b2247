/*
 * Builds the scripts that are injected into pages and translates between their JSON messages and
 * C++ values. A page's call arrives as message text, is checked by read_bridge_message and becomes
 * a BridgeCall; its outcome goes back through one of the two reply functions, whose "ok" field
 * decides whether the page's promise resolves or rejects. Events take the opposite path, as a
 * generated script that calls the dispatcher installed by the bridge script. The functions here
 * keep no state between calls.
 */
#include "platform/linux/bridge_protocol.h"

#include <nlohmann/json.hpp>

#include "platform/linux/invocation_key.h"

namespace wordwhirl::platform::gtk {
namespace {

// A second injection into the same window returns at the first check, so existing subscriptions
// survive. Each listen call wraps its handler in a new object, so one function subscribed twice is
// called twice and ended separately. Dispatch walks a copy of the set, which lets handlers
// subscribe or unsubscribe meanwhile; one removed during the walk still receives that event.
constexpr std::string_view kScriptTemplate = R"JS((function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__WORDWHIRL__')) return;
  const key = '@KEY@';
  const channel = window.webkit.messageHandlers['@CHANNEL@'];
  const listeners = new Map();

  function invoke(command, args) {
    let argsText = null;
    if (!(args instanceof ArrayBuffer || ArrayBuffer.isView(args))) {
      try {
        argsText = JSON.stringify(args === undefined ? {} : args);
      } catch (error) {
        return Promise.reject(String(error));
      }
      if (argsText === undefined) argsText = 'null';
    }
    return channel.postMessage({ key: key, command: String(command), args: argsText })
      .then(function (text) {
        const answer = JSON.parse(text);
        if (answer.ok) return answer.value;
        throw answer.error;
      });
  }

  function listen(event, handler) {
    const name = String(event);
    let subscribers = listeners.get(name);
    if (!subscribers) {
      subscribers = new Set();
      listeners.set(name, subscribers);
    }
    const subscription = { handler: handler };
    subscribers.add(subscription);
    return Promise.resolve(function unlisten() { subscribers.delete(subscription); });
  }

  function dispatch(event, payloadText) {
    const subscribers = listeners.get(event);
    if (!subscribers || subscribers.size === 0) return;
    const payload = JSON.parse(payloadText);
    for (const subscription of Array.from(subscribers)) {
      try {
        subscription.handler({ event: event, payload: payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  Object.defineProperty(window, '__WORDWHIRL__', { value: Object.freeze({ invoke: invoke, listen: listen }) });
  Object.defineProperty(window, '__WORDWHIRL_EVENTS__', { value: Object.freeze({ dispatch: dispatch }) });
  // By the load event the page's own scripts have run and subscribed.
  window.addEventListener('load', function () {
    window.webkit.messageHandlers['@LOADED@'].postMessage(null);
  });
})();
)JS";

// Two animation frames after a change the page has painted it.
constexpr std::string_view kPaintedWatchTemplate = R"JS((function () {
  'use strict';
  const channel = window.webkit.messageHandlers['@PAINTED@'];
  let queued = false;
  function changed() {
    if (queued) return;
    queued = true;
    requestAnimationFrame(function () {
      requestAnimationFrame(function () {
        queued = false;
        channel.postMessage(null);
      });
    });
  }
  new MutationObserver(changed).observe(document, { subtree: true, childList: true, attributes: true,
                                                    characterData: true });
  document.addEventListener('transitionend', changed, true);
  window.addEventListener('load', changed);
})();
)JS";

// The search resumes behind the inserted value, so a value that contains its own marker cannot
// cause an endless loop.
void replace_all(std::string& text, std::string_view marker, std::string_view value) {
  for (std::size_t at = text.find(marker); at != std::string::npos;
       at = text.find(marker, at + value.size())) {
    text.replace(at, marker.size(), value);
  }
}

// A JSON string literal of `text`; invalid UTF-8 is replaced, never thrown.
std::string quoted(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string bridge_script(std::string_view key) {
  std::string script(kScriptTemplate);
  // The key lands inside a single-quoted script literal and must hold no quote, backslash or line
  // break; hex digits meet that.
  replace_all(script, "@KEY@", key);
  replace_all(script, "@CHANNEL@", kBridgeChannel);
  replace_all(script, "@LOADED@", kLoadedChannel);
  return script;
}

// Changes that arrive while a notice is queued are folded into it: ten mutations before the second
// animation frame give one message.
std::string painted_watch_script() {
  std::string script(kPaintedWatchTemplate);
  replace_all(script, "@PAINTED@", kPaintedChannel);
  return script;
}

Result<BridgeCall> read_bridge_message(std::string_view message_json,
                                       std::string_view expected_key) {
  // With exceptions turned off, malformed text yields a discarded value, which the object check
  // below refuses as well.
  nlohmann::json message = nlohmann::json::parse(message_json, nullptr, false);
  if (!message.is_object()) return fail("the page sent a command that is not an object");
  auto key = message.find("key");
  if (key == message.end() || !key->is_string() ||
      !same_key(key->get_ref<const std::string&>(), expected_key)) {
    return fail("the page sent a command without this process's invocation key");
  }
  auto command = message.find("command");
  if (command == message.end() || !command->is_string()) {
    return fail("the page sent a command without a name");
  }
  // Arguments that are absent or null both stay nullopt, the mark for raw bytes. The text itself
  // is not parsed here.
  BridgeCall call{command->get<std::string>(), std::nullopt};
  auto args = message.find("args");
  if (args != message.end() && args->is_string()) {
    call.arguments_json = args->get<std::string>();
  } else if (args != message.end() && !args->is_null()) {
    return fail("the page sent command arguments that are not JSON text");
  }
  return call;
}

std::string reply_with_result(std::string_view result_json) {
  // The result is spliced into the answer unquoted, so it has to be complete JSON by itself; an
  // empty string is refused too.
  if (!nlohmann::json::accept(result_json)) {
    return reply_with_error("the command answered with text that is not JSON");
  }
  return "{\"ok\":true,\"value\":" + std::string(result_json) + "}";
}

std::string reply_with_error(std::string_view message) {
  return "{\"ok\":false,\"error\":" + quoted(message) + "}";
}

std::string event_dispatch_script(std::string_view event, std::string_view payload_json) {
  // The guard makes the script do nothing in a page without the bridge. The payload {"n":1} is
  // sent as the literal "{\"n\":1}", which the dispatcher parses back into an object.
  return "window.__WORDWHIRL_EVENTS__ && window.__WORDWHIRL_EVENTS__.dispatch(" + quoted(event) +
         ", " + quoted(payload_json) + ");";
}

}  // namespace wordwhirl::platform::gtk
