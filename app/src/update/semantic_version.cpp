/*
 * Parses a version from its right end inwards and orders two parsed versions. Build metadata is
 * checked and cut off first, then the pre-release, and what remains must be three numbers. Since
 * the metadata is never stored, "1.0.0+a" and "1.0.0+b" compare as equal. The comparison relies on
 * the parser having refused numeric identifiers with leading zeros.
 */
#include "update/semantic_version.h"

#include <algorithm>
#include <charconv>

namespace wordwhirl {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view text) {
  for (char c : text) {
    if (!is_digit(c)) return false;
  }
  return !text.empty();
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A numeric identifier: digits without a leading zero, within 64 bits.
bool parse_number(std::string_view text, std::uint64_t& number) {
  if (!all_digits(text) || (text.size() > 1 && text.front() == '0')) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // from_chars reports a number beyond 64 bits as an error, so 18446744073709551616 is refused
  // rather than wrapped.
  return error == std::errc() && end == text.data() + text.size();
}

// Empty parts are kept so that callers can refuse them: "1..2" gives "1", "" and "2", and an empty
// text gives one empty part. The parts are views into `text` and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

bool valid_identifiers(std::string_view text, bool numbers_without_leading_zero) {
  for (std::string_view part : split_dots(text)) {
    if (part.empty()) return false;
    for (char c : part) {
      if (!is_identifier_char(c)) return false;
    }
    // Only purely numeric parts are held to this: "01" is refused, while "0" and "01a" pass.
    if (numbers_without_leading_zero && all_digits(part) && part.size() > 1 && part.front() == '0')
      return false;
  }
  return true;
}

std::strong_ordering compare_identifiers(const std::string& a, const std::string& b) {
  const bool a_numeric = all_digits(a);
  const bool b_numeric = all_digits(b);
  if (a_numeric && b_numeric) {
    if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros: longer is larger
    return a.compare(b) <=> 0;
  }
  // A numeric identifier ranks below any other, so "1.0.0-alpha.1" comes before
  // "1.0.0-alpha.beta".
  if (a_numeric != b_numeric)
    return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::strong_ordering SemanticVersion::operator<=>(const SemanticVersion& other) const {
  if (auto order = major <=> other.major; order != 0) return order;
  if (auto order = minor <=> other.minor; order != 0) return order;
  if (auto order = patch <=> other.patch; order != 0) return order;
  if (pre_release.empty() != other.pre_release.empty()) {
    return pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  const std::size_t shared = std::min(pre_release.size(), other.pre_release.size());
  for (std::size_t i = 0; i < shared; ++i) {
    if (auto order = compare_identifiers(pre_release[i], other.pre_release[i]); order != 0)
      return order;
  }
  // All shared identifiers were equal, so the length decides: "1.0.0-alpha" is below
  // "1.0.0-alpha.1". Two releases both have length 0 and are equal.
  return pre_release.size() <=> other.pre_release.size();
}

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  const std::string quoted = "\"" + std::string(text) + "\"";
  std::string_view rest = text;
  // The "+" is looked for before the "-" because metadata may contain hyphens: in "1.0.0+a-b"
  // there is no pre-release.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    if (!valid_identifiers(rest.substr(plus + 1), false))
      return fail(quoted + " has invalid build metadata");
    rest = rest.substr(0, plus);
  }
  SemanticVersion version;
  // The first hyphen separates the pre-release, and later ones belong to it: "1.0.0-x-y" has the
  // single identifier "x-y".
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    const std::string_view pre = rest.substr(dash + 1);
    if (!valid_identifiers(pre, true)) return fail(quoted + " has an invalid pre-release");
    for (std::string_view part : split_dots(pre)) version.pre_release.emplace_back(part);
    rest = rest.substr(0, dash);
  }
  const auto numbers = split_dots(rest);
  if (numbers.size() != 3 || !parse_number(numbers[0], version.major) ||
      !parse_number(numbers[1], version.minor) || !parse_number(numbers[2], version.patch)) {
    return fail(quoted + " is not a semantic version (major.minor.patch)");
  }
  return version;
}

}  // namespace wordwhirl
