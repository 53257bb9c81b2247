#pragma once
// A global shortcut whose key events the tests inject.

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/headless/call_log.h"
#include "platform/shortcut.h"

namespace wordwhirl::platform::headless {

class HeadlessShortcut final : public GlobalShortcut {
 public:
  void set_handler(Handler handler) override;
  Outcome register_key(FunctionKey key) override;
  Outcome unregister_key(FunctionKey key) override;

  // Test controls.
  // Another program holds `key`: registering it fails with `reason`.
  void hold_elsewhere(FunctionKey key, std::string reason);
  void release_elsewhere(FunctionKey key);
  // Reports a press or release of `key` to the handler, as the desktop
  // would, when the key is registered; returns whether it was delivered.
  bool press(FunctionKey key);
  bool release(FunctionKey key);

  bool is_registered(FunctionKey key) const;
  // "register F9", "unregister F9", "press F9", "release F9" in order.
  const CallLog& log() const { return log_; }

 private:
  bool deliver(FunctionKey key, KeyState state);

  mutable std::mutex mutex_;
  Handler handler_;
  std::set<FunctionKey> registered_;
  std::map<FunctionKey, std::string> held_elsewhere_;
  CallLog log_;
};

}  // namespace wordwhirl::platform::headless
