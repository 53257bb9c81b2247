#pragma once
// The script bridge between the pages and the shell.
//
// Every page of the app's own scheme gets, before its own scripts run, the
// frozen global `__WORDWHIRL__` with
//   invoke(command, args) → a promise of the command's JSON result, rejected
//                           with the command's error text;
//   listen(event, handler) → a promise of a function that ends the
//                           subscription; the handler gets {event, payload}.
// A call travels as the message {key, command, args} on the script message
// channel `wordwhirl`: `key` is the process's invocation key, `args` the
// arguments as JSON text (null when the page passed raw bytes). The answer is
// the JSON text {"ok":true,"value":…} or {"ok":false,"error":"…"}. Events come
// the other way as a call of __WORDWHIRL_EVENTS__.dispatch(name, payload text).
// At its load event the page says so on the channel `wordwhirl-loaded`: its
// scripts have subscribed by then, and events may come.

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace wordwhirl::platform::gtk {

inline constexpr const char* kBridgeChannel = "wordwhirl";
inline constexpr const char* kLoadedChannel = "wordwhirl-loaded";
inline constexpr const char* kPaintedChannel = "wordwhirl-painted";

// The user script that defines the bridge, carrying `key`.
std::string bridge_script(std::string_view key);

struct BridgeCall {
  std::string command;
  std::optional<std::string> arguments_json;  // none: raw bytes
};

// Reads one message of the channel (as JSON text). A message without the
// right key, or not of the shape above, is refused with the reason.
Result<BridgeCall> read_bridge_message(std::string_view message_json,
                                       std::string_view expected_key);

// The answers the bridge's promise turns into a result or a rejection.
std::string reply_with_result(std::string_view result_json);
std::string reply_with_error(std::string_view message);

// The user script of a window cut to what its page paints: it posts on the
// channel `wordwhirl-painted` once the page shows a change of its content,
// its attributes or its styles, or a transition has ended (never more than
// once a frame).
std::string painted_watch_script();

// The script that hands one event to a page's listeners. The payload travels
// as a string literal, so no payload text can become code.
std::string event_dispatch_script(std::string_view event, std::string_view payload_json);

}  // namespace wordwhirl::platform::gtk
