#include "text/clean_up.h"

#include "base/utf8.h"
#include "text/regex.h"

#include <cstdio>
#include <string_view>

namespace wordwhirl {
namespace {

using nlohmann::ordered_json;

// A word boundary in which combining marks count as part of a word, as
// letters, digits and the underscore do: a word such as "cafe" + U+0301 or a
// Devanagari word ending in a vowel sign then ends where it should.
std::string word_boundary() {
  const std::string word = "[\\p{L}\\p{M}\\p{N}_]";
  return "(?:(?<=" + word + ")(?!" + word + ")|(?<!" + word + ")(?=" + word + "))";
}

// One character of Unicode's White_Space property, which PCRE2's \s does
// not follow exactly: it still counts U+180E, which left the property in
// Unicode 6.3.
const std::string& white_space() {
  static const std::string pattern = [] {
    std::string set = "[";
    for (const CodePointRange& range : unicode_space_ranges()) {
      char text[32];
      std::snprintf(text, sizeof text, "\\x{%X}-\\x{%X}", static_cast<unsigned>(range.first),
                    static_cast<unsigned>(range.last));
      set += text;
    }
    return set + "]";
  }();
  return pattern;
}

std::string whole_word_pattern(const std::string& inner) {
  return word_boundary() + inner + word_boundary();
}

const ordered_json* setting(const ordered_json& settings, const char* key) {
  if (!settings.is_object()) return nullptr;
  const auto it = settings.find(key);
  return it == settings.end() ? nullptr : &*it;
}

std::string strip_fillers(const std::string& text, const ordered_json& settings) {
  const ordered_json* enabled = setting(settings, "strip_fillers");
  const ordered_json* words = setting(settings, "filler_words");
  if (enabled == nullptr || !enabled->is_boolean() || !enabled->get<bool>()) return text;
  if (words == nullptr || !words->is_array()) return text;

  std::string alternatives;
  for (const ordered_json& word : *words) {
    if (!word.is_string() || word.get_ref<const std::string&>().empty()) continue;
    if (!alternatives.empty()) alternatives += '|';
    alternatives += regex_escape(word.get_ref<const std::string&>());
  }
  if (alternatives.empty()) return text;
  const auto pattern = Regex::compile(
      whole_word_pattern("(?:" + alternatives + ")") + "[,.]?" + white_space() + "*", true);
  return pattern ? pattern->replace_all_literal(text, "") : text;
}

std::string apply_replacements(std::string text, const ordered_json& settings) {
  const ordered_json* fixes = setting(settings, "replacements");
  if (fixes == nullptr || !fixes->is_object()) return text;
  for (const auto& [phrase, replacement] : fixes->items()) {
    if (phrase.empty() || !replacement.is_string()) continue;
    const auto pattern = Regex::compile(whole_word_pattern(regex_escape(phrase)), true);
    if (pattern)
      text = pattern->replace_all_literal(text, replacement.get_ref<const std::string&>());
  }
  return text;
}

std::string normalise_spacing(const std::string& text) {
  const std::string& space = white_space();
  std::string out = text;
  if (const auto runs = Regex::compile(space + "+", false))
    out = runs->replace_all_literal(out, " ");
  if (const auto punct = Regex::compile(space + "+([,.!?])", false))
    out = punct->replace_all_expanding(out, "$1");
  return trim_unicode_space(out);
}

}  // namespace

std::string clean_up_text(const std::string& text, const ordered_json& settings) {
  // The patterns match UTF-8 only: bytes that are not become U+FFFD first.
  std::string out = utf8_valid(text) ? text : utf8_replace_invalid(text);
  out = strip_fillers(out, settings);
  out = apply_replacements(std::move(out), settings);
  out = normalise_spacing(out);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z')
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

}  // namespace wordwhirl
