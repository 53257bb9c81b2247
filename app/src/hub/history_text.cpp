/*
 * Counts and lowercases text by decoded code point, not by byte, and puts commas into numbers.
 */
#include "hub/history_text.h"

#include <locale.h>
#include <wctype.h>

#include "base/utf8.h"

namespace wordwhirl {
namespace {

// A locale whose character classes follow Unicode, made once.
locale_t unicode_ctype() {
  // Stays null when the system lacks this locale; lowercase_text then leaves characters unchanged,
  // apart from the dotted capital I.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

std::uint64_t count_words(std::string_view text) {
  std::uint64_t words = 0;
  bool in_word = false;
  for (char32_t code_point : utf8_decode(text)) {
    const bool space = is_unicode_space(code_point);
    // A word counts at its first character, so repeated, leading and trailing spaces add nothing.
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

std::string group_thousands(std::uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // In "1234" three digits remain at index 1, giving "1,234"; i > 0 prevents a leading comma in
    // "123".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string lowercase_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t locale = unicode_ctype();
  for (char32_t code_point : utf8_decode(text)) {
    // Handled apart because towlower_l returns one character and this needs two.
    if (code_point == U'\u0130') {  // capital I with dot: "i" and a combining dot
      utf8_append(out, U'i');
      utf8_append(out, U'\u0307');
      continue;
    }
    char32_t lower = code_point;
    if (locale != static_cast<locale_t>(0)) {
      lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(code_point), locale));
    }
    utf8_append(out, lower);
  }
  return out;
}

}  // namespace wordwhirl
