#pragma once
// The global-shortcut facility: one registered function key, reported on
// every press and release wherever the focus is.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/result.h"

namespace wordwhirl::platform {

// F1 to F24; the value is the key's number.
enum class FunctionKey : std::uint8_t {
  F1 = 1,
  F2,
  F3,
  F4,
  F5,
  F6,
  F7,
  F8,
  F9,
  F10,
  F11,
  F12,
  F13,
  F14,
  F15,
  F16,
  F17,
  F18,
  F19,
  F20,
  F21,
  F22,
  F23,
  F24
};

// "F1" to "F24".
std::string function_key_name(FunctionKey key);

enum class KeyState { Pressed, Released };

struct ShortcutEvent {
  FunctionKey key;
  KeyState state;
};

class GlobalShortcut {
 public:
  using Handler = std::function<void(const ShortcutEvent&)>;

  virtual ~GlobalShortcut() = default;

  // The handler is called on the user-interface thread for every press and
  // release of a registered key (key repeats included).
  virtual void set_handler(Handler handler) = 0;

  // Registers the key with no modifier keys; the error text says why it
  // could not be had (most often another program holds it).
  virtual Outcome register_key(FunctionKey key) = 0;
  virtual Outcome unregister_key(FunctionKey key) = 0;
};

}  // namespace wordwhirl::platform
