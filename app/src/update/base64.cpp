/*
 * Decodes base64 strictly, four characters at a time, into three bytes or fewer when the last
 * group is padded. Empty input decodes to an empty string, not to a failure.
 */
#include "update/base64.h"

#include <cstdint>

namespace wordwhirl {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(char c) {
  const auto at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    const std::string_view group = text.substr(at, 4);
    // Padding counts only at the end of the last group; elsewhere "=" has no value in the alphabet
    // and is rejected below.
    const int padding = last ? (group[3] == '=') + (group[2] == '=' && group[3] == '=') : 0;
    std::uint32_t bits = 0;
    for (int i = 0; i < 4 - padding; ++i) {
      const int value = value_of(group[static_cast<std::size_t>(i)]);
      if (value < 0) return std::nullopt;
      bits = bits << 6 | static_cast<std::uint32_t>(value);
    }
    bits <<= 6 * padding;
    // "QQ==" gives 0x410000, whose low 16 bits are zero, so it decodes to "A"; "QR==" gives
    // 0x411000 and is refused.
    if (padding > 0 && (bits & ((1u << (8 * padding)) - 1)) != 0)
      return std::nullopt;  // stray bits
    bytes.push_back(static_cast<char>(bits >> 16));
    if (padding < 2) bytes.push_back(static_cast<char>(bits >> 8 & 0xff));
    if (padding < 1) bytes.push_back(static_cast<char>(bits & 0xff));
  }
  return bytes;
}

}  // namespace wordwhirl
