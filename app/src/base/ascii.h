#pragma once
// ASCII letter case, for texts whose letters are ASCII by their definition
// (hexadecimal digits, URL schemes, choices of a setting); every other byte,
// UTF-8 included, is kept as it is.

#include <string>
#include <string_view>

namespace wordwhirl {

// `text` with A to Z turned into a to z.
inline std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace wordwhirl
