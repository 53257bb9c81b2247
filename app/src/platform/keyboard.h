#pragma once
// Simulated keyboard input into whatever window has the focus.

#include <memory>
#include <string_view>

#include "platform/result.h"

namespace wordwhirl::platform {

class Keyboard {
 public:
  virtual ~Keyboard() = default;
  // Types UTF-8 text as one batch of key events: a line feed becomes a click
  // of Return, a tab a click of Tab, every other character the key that
  // produces it (a character the keyboard layout lacks included).
  virtual Outcome type_text(std::string_view text) = 0;
  // Presses and releases the key of one character; a line feed and a tab are
  // characters like any other.
  virtual Outcome click_char(char32_t character) = 0;
  virtual Outcome press_control() = 0;
  virtual Outcome release_control() = 0;
  virtual Outcome press_shift() = 0;
  virtual Outcome release_shift() = 0;
  // Whether the focused window is a terminal emulator, which takes Ctrl+V
  // as a character and pastes with Ctrl+Shift+V.
  virtual bool focus_pastes_with_shift() = 0;
};

// A new keyboard simulator; the error says why input cannot be simulated.
Result<std::unique_ptr<Keyboard>> create_keyboard();

}  // namespace wordwhirl::platform
