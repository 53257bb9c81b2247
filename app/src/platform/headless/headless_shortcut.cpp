/*
 * Keeps the set of registered keys and passes injected presses and releases of those keys to the
 * handler. Registration is refused for keys marked as held elsewhere.
 */
#include "platform/headless/headless_shortcut.h"

#include <utility>

namespace wordwhirl::platform::headless {

void HeadlessShortcut::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

// A key held elsewhere fails with its own reason, even if it is also registered here. The attempt
// is logged in either case.
Outcome HeadlessShortcut::register_key(FunctionKey key) {
  log_.record("register " + function_key_name(key));
  std::lock_guard lock(mutex_);
  auto held = held_elsewhere_.find(key);
  if (held != held_elsewhere_.end()) return fail(held->second);
  if (!registered_.insert(key).second)
    return fail(function_key_name(key) + " is already registered");
  return success();
}

Outcome HeadlessShortcut::unregister_key(FunctionKey key) {
  log_.record("unregister " + function_key_name(key));
  std::lock_guard lock(mutex_);
  if (registered_.erase(key) == 0) return fail(function_key_name(key) + " is not registered");
  return success();
}

// A registration made earlier stays in place and still receives events; a second call for the same
// key replaces the reason.
void HeadlessShortcut::hold_elsewhere(FunctionKey key, std::string reason) {
  std::lock_guard lock(mutex_);
  held_elsewhere_[key] = std::move(reason);
}

void HeadlessShortcut::release_elsewhere(FunctionKey key) {
  std::lock_guard lock(mutex_);
  held_elsewhere_.erase(key);
}

bool HeadlessShortcut::press(FunctionKey key) { return deliver(key, KeyState::Pressed); }

bool HeadlessShortcut::release(FunctionKey key) { return deliver(key, KeyState::Released); }

// The handler is copied and called without the lock, so it may register or unregister keys itself.
// The event is logged before the call, and an undelivered one is not logged at all.
bool HeadlessShortcut::deliver(FunctionKey key, KeyState state) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    if (!registered_.count(key) || !handler_) return false;
    handler = handler_;
  }
  log_.record((state == KeyState::Pressed ? "press " : "release ") + function_key_name(key));
  handler(ShortcutEvent{key, state});
  return true;
}

bool HeadlessShortcut::is_registered(FunctionKey key) const {
  std::lock_guard lock(mutex_);
  return registered_.count(key) != 0;
}

}  // namespace wordwhirl::platform::headless
