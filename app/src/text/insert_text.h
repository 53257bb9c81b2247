#pragma once
// Puts dictated text into the focused application by one of the four
// insertion methods, and reports what happened.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "main/services.h"
#include "platform/result.h"

namespace wordwhirl {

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

}  // namespace wordwhirl
