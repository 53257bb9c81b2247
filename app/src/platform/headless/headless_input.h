#pragma once
// A keyboard and clipboard without a desktop. What the keyboard types lands
// in one text, as a focused window would show it; Ctrl+V there fetches the
// clipboard's text like a real paste. A focused terminal takes Ctrl+V as the
// character ^V and pastes with Ctrl+Shift+V. Tests inject failures.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard.h"
#include "platform/keyboard.h"

namespace wordwhirl::platform::headless {

struct HeadlessInputFailures {
  std::optional<std::string> create;
  std::optional<std::string> type_text;
  std::optional<std::size_t> click_number;  // the n-th click (from 0) of a simulator fails
  std::optional<std::string> click;         // ... with this description
  std::optional<std::string> control_press;
  std::optional<std::string> control_release;
  std::optional<std::string> shift_press;
  std::optional<std::string> shift_release;
  std::optional<std::string> clipboard_read;
  std::optional<std::string> clipboard_write;
  bool paste_ignored = false;  // Ctrl+V fetches nothing
};

class HeadlessInput final : public Clipboard {
 public:
  Result<std::string> read_text() override;
  Result<std::uint64_t> write_text(std::string_view text) override;
  bool wait_until_served(std::uint64_t serial, std::chrono::steady_clock::time_point since,
                         std::chrono::steady_clock::time_point deadline) override;

  // What `create_keyboard()` gives in headless builds.
  Result<std::unique_ptr<Keyboard>> new_keyboard();

  // Test controls.
  void reset();
  void set_failures(HeadlessInputFailures failures);
  // What the focused window received.
  std::string typed() const;
  // The clipboard's text; none when it holds something else (an image).
  std::optional<std::string> clipboard_text() const;
  void set_clipboard(std::optional<std::string> text);
  // Whether the focused window is a terminal emulator.
  void set_terminal_focus(bool terminal);
  // "create", "type <text>", "click <char>", "control down", "control up",
  // "shift down", "shift up", "write <text>", "read", "paste" in call order.
  std::vector<std::string> calls() const;

 private:
  friend class HeadlessKeyboard;
  void record(std::string call);

  mutable std::mutex mutex_;
  HeadlessInputFailures failures_;
  std::string typed_;
  std::optional<std::string> clipboard_;
  std::uint64_t serial_ = 0;
  std::optional<std::chrono::steady_clock::time_point> served_at_;
  bool control_down_ = false;
  bool shift_down_ = false;
  bool terminal_focus_ = false;
  std::vector<std::string> calls_;
};

// The keyboard's and clipboard's state in headless builds.
HeadlessInput& headless_input();

}  // namespace wordwhirl::platform::headless
