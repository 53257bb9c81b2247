/*
 * Turns bytes into code points through one strict decoder and back into bytes through one encoder.
 * Trimming, repairing and quoting decode the whole text first and encode what they keep, so broken
 * input still yields valid UTF-8. The validity check runs the same decoder but stops at the first
 * bad byte and builds nothing. No function keeps state between calls.
 */
#include "base/utf8.h"

#include <array>
#include <cstdio>

namespace wordwhirl {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Unicode's White_Space property. U+180E left it in Unicode 6.3.
constexpr std::array<CodePointRange, 10> kUnicodeSpace = {{
    {0x09, 0x0D},
    {0x20, 0x20},
    {0x85, 0x85},
    {0xA0, 0xA0},
    {0x1680, 0x1680},
    {0x2000, 0x200A},
    {0x2028, 0x2029},
    {0x202F, 0x202F},
    {0x205F, 0x205F},
    {0x3000, 0x3000},
}};

// Length of the valid sequence at the start of `text` and its code point;
// length 0 when it is not valid.
std::size_t decode_one(std::string_view text, char32_t& code_point) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // Reads byte 0 without a length check, so the text must not be empty; the loops that call this
  // test for that.
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  std::size_t length;
  char32_t minimum;
  // C0 and C1 could only begin overlong forms and 80 to BF are continuation bytes, so neither is
  // accepted as a lead.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, minimum = 0x80, code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, minimum = 0x800, code_point = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, minimum = 0x10000, code_point = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  // Each continuation byte adds six bits: E2 82 AC starts at 2, becomes 0x82 and ends as 0x20AC.
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code_point = (code_point << 6) | (byte(i) & 0x3F);
  }
  // The minimum rejects overlong forms: E0 80 80 gives 0, below 0x800. The upper limit still
  // matters after F4, as F4 90 80 80 gives 0x110000.
  if (code_point < minimum || code_point > 0x10FFFF) return 0;
  // Surrogates are not characters in UTF-8, so ED A0 80 (0xD800) is rejected.
  if (code_point >= 0xD800 && code_point <= 0xDFFF) return 0;
  return length;
}

}  // namespace

std::vector<char32_t> utf8_decode(std::string_view text) {
  std::vector<char32_t> code_points;
  code_points.reserve(text.size());
  while (!text.empty()) {
    char32_t code_point = 0;
    std::size_t length = decode_one(text, code_point);
    if (length == 0) {
      code_points.push_back(kReplacement);
      // Skips a single byte so that a valid character after a broken sequence survives: E2 82 41
      // gives two replacements and then A.
      length = 1;
    } else {
      code_points.push_back(code_point);
    }
    text.remove_prefix(length);
  }
  return code_points;
}

std::string utf8_replace_invalid(std::string_view text) {
  std::string repaired;
  repaired.reserve(text.size() + 8);
  for (char32_t code_point : utf8_decode(text)) utf8_append(repaired, code_point);
  return repaired;
}

bool utf8_valid(std::string_view text) {
  while (!text.empty()) {
    char32_t code_point = 0;
    std::size_t length = decode_one(text, code_point);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

// Expects a code point up to 0x10FFFF that is no surrogate; bytes made from another value would
// not decode again.
void utf8_append(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

bool is_unicode_space(char32_t c) {
  for (const CodePointRange& range : kUnicodeSpace) {
    if (c >= range.first && c <= range.last) return true;
  }
  return false;
}

std::span<const CodePointRange> unicode_space_ranges() { return kUnicodeSpace; }

std::string trim_unicode_space(std::string_view text) {
  const auto code_points = utf8_decode(text);
  std::size_t begin = 0;
  std::size_t end = code_points.size();
  while (begin < end && is_unicode_space(code_points[begin])) ++begin;
  while (end > begin && is_unicode_space(code_points[end - 1])) --end;
  // For text of white space alone, begin has reached end here and the result is empty.
  std::string trimmed;
  for (std::size_t i = begin; i < end; ++i) utf8_append(trimmed, code_points[i]);
  return trimmed;
}

std::string quote_text(std::string_view text) {
  std::string quoted = "\"";
  for (char32_t c : utf8_decode(text)) {
    switch (c) {
      case '"':
        quoted += "\\\"";
        break;
      case '\\':
        quoted += "\\\\";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\t':
        quoted += "\\t";
        break;
      case 0:
        quoted += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
          char escape[16];
          std::snprintf(escape, sizeof escape, "\\u{%x}", static_cast<unsigned>(c));
          quoted += escape;
        } else {
          utf8_append(quoted, c);
        }
    }
  }
  quoted += '"';
  return quoted;
}

}  // namespace wordwhirl
