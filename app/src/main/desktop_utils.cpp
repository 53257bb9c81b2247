/*
 * Asks the desktop which program is in front, opens a target with the desktop's opener, and parses
 * colours. Text is handled as Unicode code points, so lower-casing also works on letters outside
 * ASCII and the length check on a colour counts characters, not bytes.
 */
#include "main/desktop_utils.h"

#include <locale.h>
#include <wctype.h>

#include "base/utf8.h"

namespace wordwhirl {
namespace {

// Full Unicode lower case, letter by letter, from the C library's UTF-8
// tables (ASCII only when they are missing).
char32_t to_lower(char32_t c) {
  // Created once, on the first call, and kept for the life of the process, so later letters cost
  // no locale set-up.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 != static_cast<locale_t>(0)) {
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
  }
  return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
}

std::string lower_case(std::string_view text) {
  std::string lowered;
  for (char32_t c : utf8_decode(text)) utf8_append(lowered, to_lower(c));
  return lowered;
}

int hex_digit(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

}  // namespace

std::optional<std::string> foreground_exe(platform::Desktop& desktop, std::uint32_t skip_pid) {
  auto pid = desktop.foreground_process_id();
  if (!pid || *pid == 0 || *pid == skip_pid) return std::nullopt;
  auto image = desktop.process_image_path(*pid);
  if (!image) return std::nullopt;
  std::string path = trim_unicode_space(*image);
  // Without a slash the whole path is the name; a path that ends in a slash leaves an empty name,
  // which counts as none.
  auto slash = path.find_last_of("/\\");
  std::string name = lower_case(slash == std::string::npos ? path : path.substr(slash + 1));
  if (name.empty()) return std::nullopt;
  return name;
}

Outcome open_in_explorer(platform::Desktop& desktop, std::string_view target) {
  const std::string what(target);
  auto watched = desktop.start_program_and_watch("xdg-open", {what}, kOpenerPatience);
  if (!watched) return fail("could not open " + what + ": " + watched.error());
  // An empty inner optional means the opener was still running when the wait ended, which counts
  // as success; an exit status other than 0 is a failure.
  if (*watched && **watched != 0) {
    return fail("could not open " + what + ": no program opened it (xdg-open ended with status " +
                std::to_string(**watched) + ")");
  }
  return success();
}

std::optional<std::uint32_t> parse_hex_colour(std::string_view text) {
  const auto code_points = utf8_decode(trim_unicode_space(text));
  if (code_points.size() != 7 || code_points[0] != '#') return std::nullopt;
  std::uint32_t rgb = 0;
  for (std::size_t i = 1; i < code_points.size(); ++i) {
    int digit = hex_digit(code_points[i]);
    if (digit < 0) return std::nullopt;
    rgb = rgb * 16 + static_cast<std::uint32_t>(digit);
  }
  // The red and blue bytes swap places: "#FF8000" is read as 0xFF8000, split into red FF, green 80
  // and blue 00, and returned as 0x000080FF.
  const std::uint32_t red = (rgb >> 16) & 0xFF;
  const std::uint32_t green = (rgb >> 8) & 0xFF;
  const std::uint32_t blue = rgb & 0xFF;
  return red | (green << 8) | (blue << 16);
}

}  // namespace wordwhirl
