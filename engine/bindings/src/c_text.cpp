/*
 * Checks and copies text that crosses the C boundary in either direction. Text from the engine
 * goes through a lossy UTF-8 copy that cannot fail, while text and lengths meant for the engine
 * are checked and may be refused. The lossy copy and the strict check share one decoder, so they
 * agree on what counts as valid.
 */
#include "bindings/c_text.h"

#include <cstring>
#include <limits>

namespace wordwhirl::bindings {
namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool in(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

// The length a lead byte announces (0: no sequence starts here) and the
// range its second byte must lie in; later bytes are plain continuations.
struct Lead {
  std::size_t length;
  unsigned char second_low;
  unsigned char second_high;
};

// The narrowed second-byte ranges shut out overlong forms (after E0 and F0), surrogates (after ED)
// and values above U+10FFFF (after F4). ED must be tested before the E1 to EF range, which
// contains it.
Lead lead_of(unsigned char byte) {
  if (byte < 0x80) return {1, 0, 0};
  if (in(byte, 0xC2, 0xDF)) return {2, 0x80, 0xBF};
  if (byte == 0xE0) return {3, 0xA0, 0xBF};
  if (byte == 0xED) return {3, 0x80, 0x9F};
  if (in(byte, 0xE1, 0xEF)) return {3, 0x80, 0xBF};
  if (byte == 0xF0) return {4, 0x90, 0xBF};
  if (in(byte, 0xF1, 0xF3)) return {4, 0x80, 0xBF};
  if (byte == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// How many bytes from `at` form a valid sequence (0 if none); `*consumed`
// is the length of the maximal prefix that one U+FFFD replaces otherwise.
std::size_t valid_sequence(std::string_view bytes, std::size_t at, std::size_t* consumed) {
  const Lead lead = lead_of(static_cast<unsigned char>(bytes[at]));
  *consumed = 1;
  if (lead.length == 0) return 0;
  // For E2 82 41 the second byte fits and the third does not, so the result is 0 with 2 bytes
  // consumed: one U+FFFD replaces E2 82, and 41 is read again as "A".
  for (std::size_t i = 1; i < lead.length; ++i) {
    if (at + i >= bytes.size()) return 0;
    const auto byte = static_cast<unsigned char>(bytes[at + i]);
    const bool fits = i == 1 ? in(byte, lead.second_low, lead.second_high) : in(byte, 0x80, 0xBF);
    if (!fits) return 0;
    *consumed = i + 1;
  }
  return lead.length;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a first estimate: a single bad byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t consumed = 0;
    if (const std::size_t length = valid_sequence(bytes, at, &consumed)) {
      out.append(bytes.substr(at, length));
      at += length;
    } else {
      out += kReplacement;
      at += consumed;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t consumed = 0;
    const std::size_t length = valid_sequence(bytes, at, &consumed);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string c_string_to_owned(const char* text) {
  if (text == nullptr) return {};
  return utf8_lossy(std::string_view(text, std::strlen(text)));
}

Expected<std::int32_t> checked_i32_len(std::size_t length) {
  // 2147483647 still passes; one more is refused, where a bare cast would change the value.
  if (length > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return bindings_error{ErrorKind::InvalidArgument,
                          "length " + std::to_string(length) + " exceeds i32::MAX", std::nullopt};
  }
  return static_cast<std::int32_t>(length);
}

Expected<std::string> zero_terminated_copy(std::string_view text) {
  // A C reader would stop at an inner zero byte and see a shortened text, so "a\0b" is refused
  // with position 1, counted from zero.
  if (const auto position = text.find('\0'); position != std::string_view::npos) {
    return bindings_error{
        ErrorKind::InteriorNul,
        "nul byte found in provided data at position: " + std::to_string(position), std::nullopt};
  }
  return std::string(text);
}

}  // namespace wordwhirl::bindings
