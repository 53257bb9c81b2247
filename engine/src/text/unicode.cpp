/*
 * Classifies code points, converts between UTF-8 and code points, and maps byte values to
 * printable code points and back. Flag lookups read a flat table below U+10000 and search the
 * sorted category runs from there on; both paths merge in the white-space bit. The single-step
 * decoder is where malformed UTF-8 is detected: the whole-text decoder, the validity test and the
 * byte inverse call it, relying on its exception and on the offset it advances. The flat table and
 * the byte table are built on first use and only read afterwards.
 */
#include "text/unicode.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "text/unicode_category_table.h"

namespace auralis::unicode {

namespace {

constexpr uint32_t kBmpSize = 0x10000;

bool is_white_space(uint32_t code_point) {
    return std::binary_search(kWhiteSpaceCodePoints, kWhiteSpaceCodePoints + kWhiteSpaceCount, code_point);
}

// Flags of every code point of the Basic Multilingual Plane, so that the
// common case costs one indexed load.
struct DirectTable {
    std::array<uint16_t, kBmpSize> flags{};
};

// Each run ends where the next one starts, so the loop stops one entry early: the last entry is
// the sentinel, which has no successor to bound it.
std::unique_ptr<DirectTable> build_direct_table() {
    auto table = std::make_unique<DirectTable>();
    for (size_t i = 0; i + 1 < kCategoryRangeCount; ++i) {
        const uint32_t first = kCategoryRanges[i].first;
        if (first >= kBmpSize) {
            break;
        }
        // Clips a run that crosses the end of the plane; a run [0xFFF0, 0x10010) would otherwise
        // be filled past the end of the array.
        const uint32_t end = std::min(kCategoryRanges[i + 1].first, kBmpSize);
        std::fill(table->flags.begin() + first, table->flags.begin() + end, kCategoryRanges[i].flags);
    }
    // Must follow the fill, which assigns whole values and would erase a white-space bit set
    // earlier.
    for (uint32_t code_point : kWhiteSpaceCodePoints) {
        if (code_point < kBmpSize) {
            table->flags[code_point] |= kWhitespace;
        }
    }
    return table;
}

const DirectTable& direct_table() {
    // Heap storage keeps the 65536 two-byte entries (128 KiB) off the stack while they are built.
    static const std::unique_ptr<DirectTable> table = build_direct_table();
    return *table;
}

uint16_t flags_by_search(uint32_t code_point) {
    size_t lo = 0;
    size_t hi = kCategoryRangeCount;
    // Invariant: run lo starts at or before the code point, and run hi, if there is one, starts
    // after it. With 2273 runs the gap closes to one in at most 12 steps. Values from 0x110000 up
    // end on the sentinel, whose flags are 0.
    while (lo + 1 < hi) {
        const size_t mid = (lo + hi) / 2;
        if (code_point < kCategoryRanges[mid].first) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    uint16_t flags = kCategoryRanges[lo].flags;
    if (is_white_space(code_point)) {
        flags |= kWhitespace;
    }
    return flags;
}

[[noreturn]] void malformed(const char* what) {
    throw std::invalid_argument(std::string("auralis::unicode: malformed UTF-8 ") + what);
}

bool is_continuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

// Reads the continuation bytes after a lead byte and folds them in; raises
// `truncated` when one is missing or not a continuation byte.
uint32_t fold_continuations(std::string_view text, size_t offset, size_t length, uint32_t value,
                            const char* truncated) {
    // Written as a subtraction because offset is already known to be below the size, so it cannot
    // wrap.
    if (text.size() - offset < length) {
        malformed(truncated);
    }
    for (size_t k = 1; k < length; ++k) {
        const auto byte = static_cast<uint8_t>(text[offset + k]);
        if (!is_continuation(byte)) {
            malformed(truncated);
        }
        // Each continuation byte adds six low bits. For C3 A9 the lead gives 3, and (3 << 6) |
        // 0x29 is U+00E9.
        value = (value << 6) | (byte & 0x3F);
    }
    return value;
}

// The smallest code point that needs a sequence of this length.
constexpr uint32_t kShortestForm[5] = {0, 0, 0x80, 0x800, 0x10000};

ByteUnicodeTables build_byte_tables() {
    ByteUnicodeTables tables;
    std::array<bool, 256> printable{};
    for (int b = 33; b <= 126; ++b) printable[b] = true;
    for (int b = 161; b <= 172; ++b) printable[b] = true;
    for (int b = 174; b <= 255; ++b) printable[b] = true;
    // Starting above the largest byte value keeps the substitutes apart from the bytes that stand
    // for themselves, so the inverse map gets 256 distinct keys.
    uint32_t next_extra = 256;
    for (int b = 0; b < 256; ++b) {
        // The counter advances only for unprintable bytes: 0 to 32 take 256 to 288, 33 keeps its
        // own value, and 127 takes 289.
        const uint32_t code_point = printable[b] ? static_cast<uint32_t>(b) : next_extra++;
        tables.byte_code_points[b] = code_point;
        tables.byte_strings[b] = utf8_encode(code_point);
        tables.code_point_to_byte.emplace(code_point, static_cast<uint8_t>(b));
    }
    return tables;
}

}  // namespace

uint16_t unicode_flags(uint32_t code_point) {
    if (code_point < kBmpSize) {
        return direct_table().flags[code_point];
    }
    return flags_by_search(code_point);
}

// The offset moves only after every check has passed, so a caller that catches the error still has
// the position of the bad sequence.
uint32_t utf8_decode(std::string_view text, size_t& offset) {
    // The cast matters where char is signed: a byte such as 0xC3 would be negative and pass for
    // ASCII.
    const auto lead = static_cast<uint8_t>(text.at(offset));
    size_t length = 0;
    uint32_t value = 0;
    const char* truncated = nullptr;
    if (lead < 0x80) {
        offset += 1;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, truncated = "(2-byte)";
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, truncated = "(3-byte)";
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, truncated = "(4-byte)";
    } else {
        malformed("lead byte");
    }
    value = fold_continuations(text, offset, length, value, truncated);
    // C0 80 folds to 0, which is below 0x80 and fits in one byte, so it is refused; this leaves
    // one accepted spelling per code point.
    if (value < kShortestForm[length]) {
        malformed("(overlong form)");
    }
    if (value >= 0xD800 && value <= 0xDFFF) {
        malformed("(surrogate code point)");
    }
    // Four bytes can carry more than Unicode allows: F4 90 80 80 folds to 0x110000.
    if (value > kMaxCodePoint) {
        malformed("(code point above U+10FFFF)");
    }
    offset += length;
    return value;
}

// The branches peel off six bits at a time, highest first. U+0120 becomes C4 A0: 0xC0 | 4, then
// 0x80 | 0x20.
std::string utf8_encode(uint32_t code_point) {
    std::string out;
    if (code_point <= 0x7F) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point <= 0x7FF) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point <= 0xFFFF) {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point <= kMaxCodePoint) {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        throw std::invalid_argument("auralis::unicode: codepoint out of range");
    }
    return out;
}

std::vector<uint32_t> unicode_cpts_from_utf8(std::string_view text) {
    std::vector<uint32_t> code_points;
    // A code point takes at least one byte, so the byte count is an upper bound and the vector
    // does not regrow.
    code_points.reserve(text.size());
    size_t offset = 0;
    while (offset < text.size()) {
        code_points.push_back(utf8_decode(text, offset));
    }
    return code_points;
}

bool is_valid_utf8(std::string_view text) {
    try {
        for (size_t offset = 0; offset < text.size();) utf8_decode(text, offset);
    } catch (const std::invalid_argument&) {
        return false;
    }
    return true;
}

// A plain table lookup without validation: 0xF8 yields 4 although the decoder refuses it as a lead
// byte.
size_t utf8_len(uint8_t lead_byte) {
    static constexpr uint8_t kLengths[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    return kLengths[lead_byte >> 4];
}

const ByteUnicodeTables& byte_unicode_tables() {
    static const ByteUnicodeTables tables = build_byte_tables();
    return tables;
}

std::string byte_to_unicode(uint8_t byte) { return byte_unicode_tables().byte_strings[byte]; }

int32_t unicode_to_byte(std::string_view text) {
    if (text.empty()) {
        return -1;
    }
    size_t offset = 0;
    uint32_t code_point = 0;
    try {
        code_point = utf8_decode(text, offset);
    } catch (const std::invalid_argument&) {
        return -1;
    }
    // Leftover bytes mean more than one code point: "ab" stops at offset 1 of 2.
    if (offset != text.size()) {
        return -1;
    }
    const auto& inverse = byte_unicode_tables().code_point_to_byte;
    const auto found = inverse.find(code_point);
    // -1 cannot collide with a byte, which is 0 to 255. A plain space also gives -1, since byte
    // 0x20 is written as U+0120.
    return found == inverse.end() ? -1 : found->second;
}

}  // namespace auralis::unicode
