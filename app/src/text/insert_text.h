#pragma once
// Puts dictated text into the focused application by one of the four
// insertion methods, and reports what happened.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace wordwhirl {

// The text-insertion methods, in id order.
enum class InsertMethod { TypistText, TypistKeys, ClipboardPaste, ClipboardOnly };

// "typist-text", "typist-keys", "clipboard-paste", "clipboard-only".
const char* insert_method_id(InsertMethod method);
// "typist.text()", "typist per-key", "clipboard + Ctrl+V", "clipboard only".
const char* insert_method_label(InsertMethod method);
// The method with exactly this id; the error lists the four ids.
Result<InsertMethod> insert_method_from_id(std::string_view id);

// The result of one text insertion.
struct InsertReport {
  InsertMethod method = InsertMethod::TypistText;
  bool ok = false;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t chars = 0;
  std::optional<std::string> error;
};

// Appends the report as compact JSON: method, label, ok, elapsed_ms, chars,
// error (null when none).
void insert_report_to_json(const InsertReport& report, std::string& out);

// How long a method waits after creating its keyboard simulator.
inline constexpr std::chrono::milliseconds kSimulatorSettle{100};
// How long "clipboard-paste" waits after its keys before restoring the
// clipboard, and the longest it waits for the target to fetch the text.
inline constexpr std::chrono::milliseconds kPasteRestoreDelay{120};
inline constexpr std::chrono::milliseconds kPasteFetchLimit{1000};

// Never fails: every failure is inside the report.
InsertReport insert_text(InsertMethod method, std::string_view text);

// The number of Unicode scalar values of UTF-8 text.
std::uint64_t count_chars(std::string_view text);

// Replaces the clipboard's content, or "clipboard write failed: {}".
Outcome clipboard_write_text(std::string_view text);

// The clipboard's text, or "clipboard read failed: {}".
Result<std::string> clipboard_read_text();

// Body of the detached thread of `history_paste_again`: waits 250 ms, then
// inserts `text`; a failure is logged.
void paste_again_thread(InsertMethod method, std::string text);

}  // namespace wordwhirl
