// Checks a settings patch must pass before it is written.

#include <array>
#include <string_view>

#include "base/ascii.h"
#include "base/utf8.h"
#include "config/settings_store.h"

namespace wordwhirl {
namespace {

constexpr std::array<std::string_view, 3> kSchemes = {"system", "dark", "light"};
constexpr std::array<std::string_view, 2> kThemes = {"brindle", "linear-precision"};
constexpr std::array<std::string_view, 4> kHoldKeys = {"fn", "right_option", "left_option",
                                                       "right_command"};

template <std::size_t N>
bool is_one_of(std::string_view text, const std::array<std::string_view, N>& allowed) {
  // The match is exact, including letter case: "Dark" is not a scheme.
  for (auto name : allowed) {
    if (name == text) return true;
  }
  return false;
}

// ["a", "b", "c"]
template <std::size_t N>
std::string bracketed_list(const std::array<std::string_view, N>& allowed) {
  std::string list = "[";
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) list += ", ";
    list += "\"" + std::string(allowed[i]) + "\"";
  }
  return list + "]";
}

// A string's text; any other value counts as the empty text.
std::string_view text_or_empty(const Json& value) {
  // The returned view points into the value's own string, so it must not outlive the value.
  if (!value.is_string()) return {};
  return value.get_ref<const std::string&>();
}

// Keys other than these two pass unchecked. A value that is not a string reads as the empty text,
// which neither list contains, and so is refused.
Outcome check_choice(const std::string& key, const Json& value) {
  auto text = text_or_empty(value);
  if (key == "scheme" && !is_one_of(text, kSchemes)) {
    return fail("'scheme' must be one of " + bracketed_list(kSchemes));
  }
  if (key == "theme" && !is_one_of(text, kThemes)) {
    return fail("'theme' must be one of " + bracketed_list(kThemes));
  }
  return success();
}

// Expects an array, which the kind check in config_validate_patch ensures. An empty array passes,
// and so does a name given twice.
Outcome check_hold_keys(const Json& value) {
  for (const auto& element : value) {
    auto text = text_or_empty(element);
    if (!is_one_of(text, kHoldKeys)) {
      return fail("'hold_keys' must be from " + bracketed_list(kHoldKeys) + ", not " +
                  quote_text(text));
    }
  }
  return success();
}

}  // namespace

// " F12 " is trimmed and lowered to "f12"; the digits then build 1 and 1 * 10 + 2 = 12. The limit
// of three characters keeps the number below 100, so it cannot overflow.
std::optional<platform::FunctionKey> parse_hotkey(std::string_view text) {
  const std::string key = ascii_lower(trim_unicode_space(text));
  if (key.size() < 2 || key.size() > 3 || key[0] != 'f') return std::nullopt;
  int number = 0;
  for (std::size_t i = 1; i < key.size(); ++i) {
    if (key[i] < '0' || key[i] > '9') return std::nullopt;
    number = number * 10 + (key[i] - '0');
  }
  // "f01" and "f0" are not key names.
  if (key[1] == '0' || number < 1 || number > 24) return std::nullopt;
  return static_cast<platform::FunctionKey>(number);
}

// A hotkey that is not a string is read as the empty text, which is too short to parse, so it
// fails with this same message.
Outcome config_check_hotkey(const Json& patch) {
  auto hotkey = patch.find("hotkey");
  if (hotkey == patch.end()) return success();
  auto text = text_or_empty(*hotkey);
  if (parse_hotkey(text)) return success();
  return fail("hotkey must be one of F1 to F24, not " + quote_text(text));
}

// For the hotkey this checks only that it is a string; whether the text names a key is left to
// config_check_hotkey, which has to be called as well.
Outcome config_validate_patch(const Json& patch) {
  const Json defaults = config_defaults();
  for (const auto& [key, value] : patch.items()) {
    auto default_value = defaults.find(key);
    // Must come before the kind check, which dereferences the default that was found.
    if (default_value == defaults.end()) return fail("unknown setting '" + key + "'");
    if (json_kind(value) != json_kind(*default_value)) {
      return fail("'" + key + "' must be the same type as its default (" +
                  json_compact(*default_value) + ")");
    }
    // By now the value has the kind of its default, so a scheme or theme is known to be a string
    // and hold_keys an array.
    if (auto choice = check_choice(key, value); !choice) return choice;
    if (key == "hold_keys") {
      if (auto hold_keys = check_hold_keys(value); !hold_keys) return hold_keys;
    }
  }
  return success();
}

}  // namespace wordwhirl
