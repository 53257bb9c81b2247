#pragma once
// Counting and showing the words of dictations.

#include <cstdint>
#include <string>
#include <string_view>

namespace wordwhirl {

// Maximal runs of characters that are not Unicode white space.
std::uint64_t count_words(std::string_view text);

// 1234567 -> "1,234,567".
std::string group_thousands(std::uint64_t value);

// The text in Unicode lower case, for case-blind search.
std::string lowercase_text(std::string_view text);

}  // namespace wordwhirl
