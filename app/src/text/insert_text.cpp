/*
 * Puts text into the focused window by typing it or by pasting it, or only leaves it on the
 * clipboard. insert_text times the work and passes it to run_method, where each method returns an
 * empty optional for success or a sentence for failure; that optional becomes the report's error
 * and decides ok. The typing and paste methods create a keyboard simulator for each call and wait
 * kSimulatorSettle before the first key. Pasting borrows the clipboard, so saving, writing,
 * pressing, waiting and restoring must keep their order.
 */
#include "text/insert_text.h"

#include <optional>
#include <thread>

#include "base/log_line.h"
#include "base/utf8.h"
#include "platform/clipboard.h"
#include "platform/keyboard.h"

namespace wordwhirl {

namespace {

using Clock = std::chrono::steady_clock;
using MaybeError = std::optional<std::string>;

// A character as a log line shows it: in single quotes, with escapes.
std::string quote_char(char32_t character) {
  if (character == U'\'') return "'\\''";
  if (character == U'"') return "'\"'";
  std::string utf8;
  utf8_append(utf8, character);
  const std::string quoted = quote_text(utf8);
  // The first and last characters of quote_text's result are its own quotes; single ones take
  // their place.
  return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

MaybeError type_whole_text(std::string_view text) {
  auto keyboard = platform::create_keyboard();
  if (!keyboard) return keyboard.error();
  std::this_thread::sleep_for(kSimulatorSettle);
  // Checked before anything is typed, so a text with a NUL is refused whole and not left half
  // typed.
  if (text.find('\0') != std::string_view::npos) {
    return "typist.text failed: the text contains a NUL character, which cannot be typed";
  }
  if (text.empty()) return std::nullopt;
  if (auto typed = (*keyboard)->type_text(text); !typed)
    return "typist.text failed: " + typed.error();
  return std::nullopt;
}

MaybeError type_key_by_key(std::string_view text) {
  auto keyboard = platform::create_keyboard();
  if (!keyboard) return keyboard.error();
  std::this_thread::sleep_for(kSimulatorSettle);
  // Counts characters, not bytes: in "né!" a failure at the last one is reported as char 2, though
  // it is byte 3. The characters before it have already been typed.
  std::size_t index = 0;
  for (char32_t character : utf8_decode(text)) {
    if (auto clicked = (*keyboard)->click_char(character); !clicked) {
      return "typist.key failed at char " + std::to_string(index) + " (" + quote_char(character) +
             "): " + clicked.error();
    }
    ++index;
  }
  return std::nullopt;
}

// Ctrl+V, or Ctrl+Shift+V where the focused window is a terminal. Every
// modifier pressed is released again, also after a failure.
MaybeError press_paste_keys(platform::Keyboard& keyboard) {
  // Asked once and kept, so that Shift is released exactly when it was pressed, even if the focus
  // moves in between.
  const bool with_shift = keyboard.focus_pastes_with_shift();
  if (auto pressed = keyboard.press_control(); !pressed) {
    return "paste modifier press failed: " + pressed.error();
  }
  if (with_shift) {
    if (auto pressed = keyboard.press_shift(); !pressed) {
      (void)keyboard.release_control();
      return "paste modifier press failed: " + pressed.error();
    }
  }
  // The result is kept and looked at only after the releases; returning here at once would leave
  // Ctrl held down. If several steps fail, the click's error is the one reported.
  auto clicked = keyboard.click_char(U'v');
  auto shift_released = with_shift ? keyboard.release_shift() : success();
  auto released = keyboard.release_control();
  if (!clicked) return "v click failed: " + clicked.error();
  if (!shift_released) return "paste modifier release failed: " + shift_released.error();
  if (!released) return "paste modifier release failed: " + released.error();
  return std::nullopt;
}

struct PasteKeys {
  MaybeError error;
  std::optional<Clock::time_point> sent_at;  // when Ctrl+V went out, if it did
};

// The paste keys on a keyboard simulator of their own, dropped on return.
PasteKeys send_paste_keys() {
  auto keyboard = platform::create_keyboard();
  if (!keyboard) return {keyboard.error(), std::nullopt};
  std::this_thread::sleep_for(kSimulatorSettle);
  // Taken before the first key goes down, so a target that fetches the text while the keys are
  // still being released does so after this time.
  const auto at = Clock::now();
  MaybeError error = press_paste_keys(**keyboard);
  if (error) return {std::move(error), std::nullopt};
  return {std::nullopt, at};
}

// The text goes in through the clipboard and Ctrl+V. The old text comes
// back once the target has fetched the new one (it does so when it handles
// the keys), never while the paste may still be pending.
MaybeError paste_through_clipboard(std::string_view text) {
  std::optional<std::string> saved;
  // If the clipboard cannot be read as text, saved stays empty and nothing is put back later.
  if (auto old = clipboard_read_text()) saved = std::move(*old);
  auto serial = platform::clipboard().write_text(text);
  if (!serial) return "clipboard write failed: " + serial.error();

  const PasteKeys keys = send_paste_keys();
  std::this_thread::sleep_for(kPasteRestoreDelay);
  // When the keys failed, sent_at is empty: the wait is skipped, the old text goes back and the
  // keys' error is returned. When the fetch does not come in time, the return leaves the new text
  // in place, since a late paste would otherwise insert the old one.
  if (keys.sent_at && !platform::clipboard().wait_until_served(*serial, *keys.sent_at,
                                                               *keys.sent_at + kPasteFetchLimit)) {
    return "the focused window did not fetch the pasted text within 1 s; the text was left on the "
           "clipboard";
  }
  // A failed restore is not reported, because the result speaks of the paste alone.
  if (saved) (void)clipboard_write_text(*saved);
  return keys.error;
}

MaybeError run_method(InsertMethod method, std::string_view text) {
  switch (method) {
    case InsertMethod::TypistText:
      return type_whole_text(text);
    case InsertMethod::TypistKeys:
      return type_key_by_key(text);
    case InsertMethod::ClipboardPaste:
      return paste_through_clipboard(text);
    case InsertMethod::ClipboardOnly: {
      auto written = clipboard_write_text(text);
      return written ? MaybeError() : MaybeError(written.error());
    }
  }
  return std::nullopt;
}

}  // namespace

// Counts code points, so "e" followed by U+0301 is 2.
std::uint64_t count_chars(std::string_view text) { return utf8_decode(text).size(); }

Outcome clipboard_write_text(std::string_view text) {
  auto written = platform::clipboard().write_text(text);
  if (!written) return fail("clipboard write failed: " + written.error());
  return success();
}

Result<std::string> clipboard_read_text() {
  auto text = platform::clipboard().read_text();
  if (!text) return fail("clipboard read failed: " + text.error());
  std::string whole = std::move(*text);
  // The text ends at its first NUL: "ab", NUL, "cd" is returned as "ab".
  if (auto nul = whole.find('\0'); nul != std::string::npos) whole.resize(nul);
  return whole;
}

InsertReport insert_text(InsertMethod method, std::string_view text) {
  const auto started = Clock::now();
  InsertReport report;
  report.method = method;
  report.chars = count_chars(text);
  report.error = run_method(method, text);
  report.ok = !report.error;
  // Includes the fixed waits for the simulator and the clipboard, not just the typing.
  report.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  return report;
}

// Takes the text by value, so it does not depend on the caller's string during the wait. A failure
// goes only to standard error.
void paste_again_thread(InsertMethod method, std::string text) {
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  const InsertReport report = insert_text(method, text);
  if (report.ok) return;
  write_stderr_line("[hub] paste again failed: " + (report.error
                                                        ? "Some(" + quote_text(*report.error) + ")"
                                                        : std::string("None")));
}

}  // namespace wordwhirl
