/*
 * Simulates typing and pasting on one shared HeadlessInput, which create_keyboard() and
 * clipboard() both hand out. Keyboards hold a reference to it and change its text, modifier flags
 * and call list under its mutex. Calls are recorded before injected failures are checked, so
 * failed attempts show up in calls() too. A paste takes three steps: write_text returns a serial,
 * a click on v with Control held copies the clipboard into the typed text and notes the time, and
 * wait_until_served compares both.
 */
#include "platform/headless/headless_input.h"

#include "base/utf8.h"

namespace wordwhirl::platform::headless {

class HeadlessKeyboard final : public Keyboard {
 public:
  explicit HeadlessKeyboard(HeadlessInput& input) : input_(input) {}

  Outcome type_text(std::string_view text) override {
    std::lock_guard lock(input_.mutex_);
    input_.calls_.push_back("type " + std::string(text));
    if (input_.failures_.type_text) return fail(*input_.failures_.type_text);
    input_.typed_ += text;
    return success();
  }

  // Clicks are counted from 0 per keyboard, and a failing click counts too: with click_number 1
  // the first click works, the second fails and the third works again. Control changes the meaning
  // of a lowercase v alone; any other character is typed as it is.
  Outcome click_char(char32_t character) override {
    std::lock_guard lock(input_.mutex_);
    std::string utf8;
    utf8_append(utf8, character);
    input_.calls_.push_back("click " + utf8);
    const std::size_t number = clicks_++;
    if (input_.failures_.click_number == number) return fail(input_.failures_.click.value_or("?"));
    // This case must come before the general paste: a terminal without Shift receives the two
    // characters ^V and the clipboard stays unread. With Shift held, control falls through to the
    // paste below.
    if (input_.control_down_ && character == U'v' && input_.terminal_focus_ &&
        !input_.shift_down_) {
      input_.typed_ += "^V";
      return success();
    }
    if (input_.control_down_ && character == U'v') {
      // "paste" is recorded even when nothing is fetched; served_at_ is set just when text really
      // reached the window.
      input_.calls_.push_back("paste");
      if (!input_.failures_.paste_ignored && input_.clipboard_) {
        input_.typed_ += *input_.clipboard_;
        input_.served_at_ = std::chrono::steady_clock::now();
      }
      return success();
    }
    input_.typed_ += utf8;
    return success();
  }

  Outcome press_control() override {
    return set_modifier("control down", input_.control_down_, true, input_.failures_.control_press);
  }
  Outcome release_control() override {
    return set_modifier("control up", input_.control_down_, false,
                        input_.failures_.control_release);
  }
  Outcome press_shift() override {
    return set_modifier("shift down", input_.shift_down_, true, input_.failures_.shift_press);
  }
  Outcome release_shift() override {
    return set_modifier("shift up", input_.shift_down_, false, input_.failures_.shift_release);
  }
  bool focus_pastes_with_shift() override {
    std::lock_guard lock(input_.mutex_);
    return input_.terminal_focus_;
  }

 private:
  // Both references point into input_, so they are read and written only after the lock is taken.
  // A failure leaves the flag as it was: after a failed Control release, a click on v still counts
  // as a paste.
  Outcome set_modifier(const char* call, bool& held, bool down,
                       const std::optional<std::string>& failure) {
    std::lock_guard lock(input_.mutex_);
    input_.calls_.push_back(call);
    if (failure) return fail(*failure);
    held = down;
    return success();
  }

  HeadlessInput& input_;
  std::size_t clicks_ = 0;
};

Result<std::string> HeadlessInput::read_text() {
  std::lock_guard lock(mutex_);
  calls_.push_back("read");
  if (failures_.clipboard_read) return fail(*failures_.clipboard_read);
  if (!clipboard_) return fail("the clipboard holds no text");
  return *clipboard_;
}

Result<std::uint64_t> HeadlessInput::write_text(std::string_view text) {
  std::lock_guard lock(mutex_);
  calls_.push_back("write " + std::string(text));
  if (failures_.clipboard_write) return fail(*failures_.clipboard_write);
  clipboard_ = std::string(text);
  // A paste of the previous text must not count as serving this one. A failed write returns
  // earlier and keeps the old text, serial and serving time.
  served_at_.reset();
  return ++serial_;
}

// Gives its answer at once and ignores the deadline. It is true if the serial is the newest and a
// paste happened at or after `since`: once a second write has returned 2, asking about 1 gives
// false.
bool HeadlessInput::wait_until_served(std::uint64_t serial,
                                      std::chrono::steady_clock::time_point since,
                                      std::chrono::steady_clock::time_point) {
  // Pastes happen on the inserting thread itself: nothing to wait for.
  std::lock_guard lock(mutex_);
  return serial == serial_ && served_at_ && *served_at_ >= since;
}

// serial_ is left to count on, so a write after a reset never gets a serial handed out before it.
void HeadlessInput::reset() {
  std::lock_guard lock(mutex_);
  failures_ = {};
  typed_.clear();
  clipboard_.reset();
  served_at_.reset();
  control_down_ = false;
  shift_down_ = false;
  terminal_focus_ = false;
  calls_.clear();
}

void HeadlessInput::set_failures(HeadlessInputFailures failures) {
  std::lock_guard lock(mutex_);
  failures_ = std::move(failures);
}

std::string HeadlessInput::typed() const {
  std::lock_guard lock(mutex_);
  return typed_;
}

std::optional<std::string> HeadlessInput::clipboard_text() const {
  std::lock_guard lock(mutex_);
  return clipboard_;
}

void HeadlessInput::set_clipboard(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  clipboard_ = std::move(text);
}

void HeadlessInput::set_terminal_focus(bool terminal) {
  std::lock_guard lock(mutex_);
  terminal_focus_ = terminal;
}

std::vector<std::string> HeadlessInput::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// The keyboard keeps a reference to this object and must not outlive it.
Result<std::unique_ptr<Keyboard>> HeadlessInput::new_keyboard() {
  std::lock_guard lock(mutex_);
  calls_.push_back("create");
  if (failures_.create) return fail(*failures_.create);
  return std::unique_ptr<Keyboard>(std::make_unique<HeadlessKeyboard>(*this));
}

HeadlessInput& headless_input() {
  static HeadlessInput input;
  return input;
}

}  // namespace wordwhirl::platform::headless

namespace wordwhirl::platform {

Result<std::unique_ptr<Keyboard>> create_keyboard() {
  return headless::headless_input().new_keyboard();
}

Clipboard& clipboard() { return headless::headless_input(); }

}  // namespace wordwhirl::platform
