#pragma once
// UTF-8 decoding with replacement, the white space the settings trim, and
// quoting texts for messages.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wordwhirl {

// The code points of `text`; every byte that starts no valid sequence
// becomes U+FFFD.
std::vector<char32_t> utf8_decode(std::string_view text);
void utf8_append(std::string& out, char32_t code_point);
bool utf8_valid(std::string_view text);
// `text` with every byte that starts no valid sequence replaced by U+FFFD.
std::string utf8_replace_invalid(std::string_view text);

// Unicode white space (the White_Space property).
bool is_unicode_space(char32_t code_point);
// The same code points as inclusive ranges, in ascending order.
struct CodePointRange {
  char32_t first;
  char32_t last;
};
std::span<const CodePointRange> unicode_space_ranges();
// `text` without Unicode white space at either end.
std::string trim_unicode_space(std::string_view text);

// The text in double quotes, with backslash escapes for quotes, backslashes
// and control characters, as messages and log lines show a rejected value.
std::string quote_text(std::string_view text);

}  // namespace wordwhirl
