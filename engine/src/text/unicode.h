// Code points for the tokenizers: classification from the engine's own
// Unicode 15.1 category tables, the White_Space set, a UTF-8 decoder and
// encoder, and the GPT-2 byte table that writes every byte value as one
// printable code point. No platform locale or Unicode library is consulted.
//
// Errors are std::invalid_argument carrying a fixed text; nothing here logs.
// Every text that is not valid UTF-8 raises an error beginning
// "auralis::unicode: malformed UTF-8" (truncated sequences, stray
// continuation bytes, overlong forms, surrogates, values above U+10FFFF).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace auralis::unicode {

// Code-point flags: exactly one category bit, plus kWhitespace for members
// of the White_Space set. Code points of 0x110000 and above have no bits.
inline constexpr uint16_t kUndefined = 0x0001;    // Cn, noncharacters included
inline constexpr uint16_t kNumber = 0x0002;       // Nd Nl No
inline constexpr uint16_t kLetter = 0x0004;       // Lu Ll Lt Lm Lo
inline constexpr uint16_t kSeparator = 0x0008;    // Zs Zl Zp
inline constexpr uint16_t kMark = 0x0010;         // Mn Mc Me
inline constexpr uint16_t kPunctuation = 0x0020;  // Pc Pd Ps Pe Pi Pf Po
inline constexpr uint16_t kSymbol = 0x0040;       // Sm Sc Sk So
inline constexpr uint16_t kControl = 0x0080;      // Cc Cf Cs Co
inline constexpr uint16_t kWhitespace = 0x0100;
inline constexpr uint16_t kCategoryBits = 0x00FF;

inline constexpr uint32_t kMaxCodePoint = 0x10FFFF;

uint16_t unicode_flags(uint32_t code_point);

// Decodes the code point that starts at `offset` (which must be below the
// text's length) and moves `offset` past it.
uint32_t utf8_decode(std::string_view text, size_t& offset);

// 1 to 4 bytes; a code point above U+10FFFF raises
// "auralis::unicode: codepoint out of range".
std::string utf8_encode(uint32_t code_point);

// All code points of a UTF-8 text, in order.
std::vector<uint32_t> unicode_cpts_from_utf8(std::string_view text);

// Whether the whole text decodes (what the decoder would raise, as a
// value): for text a file gives, checked before it is encoded.
bool is_valid_utf8(std::string_view text);

// The sequence length a lead byte announces, from its high four bits:
// 1 for 0x0-0xB (a continuation byte counts 1), 2 for 0xC-0xD, 3 for 0xE,
// 4 for 0xF. Never fails.
size_t utf8_len(uint8_t lead_byte);

// The GPT-2 byte table: the bytes 33-126, 161-172 and 174-255 stand for the
// code point of their own value, the other 68 bytes, in increasing order,
// for U+0100, U+0101, ... (0x00 -> U+0100, 0x20 -> U+0120, 0xAD -> U+0143).
struct ByteUnicodeTables {
    std::array<std::string, 256> byte_strings;  // UTF-8 text of each byte's code point
    std::array<uint32_t, 256> byte_code_points;
    std::unordered_map<uint32_t, uint8_t> code_point_to_byte;
};

// Built on the first call (thread-safe), read-only afterwards.
const ByteUnicodeTables& byte_unicode_tables();

// The table text of one byte.
std::string byte_to_unicode(uint8_t byte);

// The byte whose table code point `text` is, exactly one code point long;
// -1 for the empty text, a malformed sequence, more than one code point or a
// code point outside the table.
int32_t unicode_to_byte(std::string_view text);

}  // namespace auralis::unicode
