#pragma once
// What the heads-up bar says about a failure: one short whole sentence that
// starts with a capital letter and fits the bar's label, never the cut-off
// start of a longer message. The longer message, with its advice, stays in
// the log and, for the speech model, on the main window's Home page.

#include <cstddef>
#include <string>
#include <string_view>

namespace wordwhirl {

// The longest line in characters; every line the bar is given fits its
// 192-pixel label in the widest common interface font.
inline constexpr std::size_t kBarLineMost = 28;

// Lines for failures no rule names.
inline constexpr const char* kDictationFailedLine = "Dictation failed";
inline constexpr const char* kTypingFailedLine = "Couldn't type the text";
inline constexpr const char* kModelFailedLine = "The model didn't start";

// The line for `message`: the line of the first rule that names it, else
// the message's first sentence when it is short enough, else `fallback`.
std::string bar_line(std::string_view message, std::string_view fallback = kDictationFailedLine);

}  // namespace wordwhirl
