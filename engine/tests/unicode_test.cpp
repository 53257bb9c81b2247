// Code-point classification against known Unicode 15.1 categories, the
// strict UTF-8 decoder and the encoder, the length table and the GPT-2 byte
// table.
#include "text/unicode.h"

#include <gtest/gtest.h>

#include <bit>
#include <stdexcept>
#include <string>

namespace {

using namespace auralis::unicode;

// The comparison is on the whole flag word, so a missing white-space bit fails just as a wrong
// category does. Values past U+10FFFF must give 0 and not kUndefined, which keeps "not a code
// point" apart from "a code point with no assignment".
TEST(UnicodeFlags, KnownCodePoints) {
    struct Case {
        uint32_t code_point;
        uint16_t flags;
    };
    // White space is a bit added to a category, not a category itself: tab is kControl with it,
    // U+200B is kControl without it. Several rows sit on either side of a range end, such as
    // U+2EE5D (letter) and U+2EE5E (undefined), so a range that is off by one shows up here.
    const Case cases[] = {
        {'A', kLetter},
        {' ', kSeparator | kWhitespace},
        {'\t', kControl | kWhitespace},
        {0x00A0, kSeparator | kWhitespace},
        {0x0085, kControl | kWhitespace},
        {'5', kNumber},
        {0x0301, kMark},
        {'_', kPunctuation},
        {'-', kPunctuation},
        {0x20AC, kSymbol},
        {0x1F600, kSymbol},
        {0xE000, kControl},  // private use
        {0xD800, kControl},  // surrogate
        {0x200B, kControl},  // format characters are not white space
        {0xFEFF, kControl},
        {0x0378, kUndefined},
        {0xFFFE, kUndefined},  // noncharacter
        {0x10FFFF, kUndefined},
        {0x110000, 0},
        {0x1FFFFF, 0},
        // One sample of each further major class and the plane edges.
        {0x00E9, kLetter},
        {0x01C5, kLetter},  // Lt
        {0x02B0, kLetter},  // Lm
        {0x4E00, kLetter},  // Lo, inside a First/Last range
        {0x0660, kNumber},  // Nd
        {0x2160, kNumber},  // Nl
        {0x00BD, kNumber},  // No
        {0x0903, kMark},    // Mc
        {0x20DD, kMark},    // Me
        {0x2028, kSeparator | kWhitespace},
        {0x3000, kSeparator | kWhitespace},
        {0x00AD, kControl},  // soft hyphen, Cf
        {0x00AB, kPunctuation},
        {0x0024, kSymbol},
        {0x002B, kSymbol},
        {0xE0100, kMark},
        {0xE01F0, kUndefined},
        {0xF0000, kControl},
        {0xFFFFE, kUndefined},
        {0x100000, kControl},
        {0x10FFFE, kUndefined},
        // New in Unicode 15.1.
        {0x2EBF0, kLetter},  // CJK Unified Ideographs Extension I, first
        {0x2EE5D, kLetter},  // ... and last
        {0x2EE5E, kUndefined},
        {0x2FFC, kSymbol},  // ideographic description characters
        {0x2FFF, kSymbol},
        {0x31EF, kSymbol},  // CJK stroke
    };
    for (const Case& c : cases) {
        EXPECT_EQ(unicode_flags(c.code_point), c.flags) << std::hex << "U+" << c.code_point;
    }
}

TEST(UnicodeFlags, EveryCodePointHasExactlyOneCategory) {
    int white_space = 0;
    // The bound is inclusive, so the last code point is checked too. The asserts stop at the first
    // bad one, because a broken table could otherwise print a failure for over a million values.
    for (uint32_t cp = 0; cp <= kMaxCodePoint; ++cp) {
        const uint16_t flags = unicode_flags(cp);
        // The mask takes white space out before counting: a space carries kSeparator and
        // kWhitespace, two bits, but must count as one category.
        ASSERT_EQ(std::popcount(static_cast<unsigned>(flags & kCategoryBits)), 1) << std::hex << "U+" << cp;
        // The masked count above cannot see stray bits, so this line rejects any bit that is
        // neither a category nor white space.
        ASSERT_EQ(flags & ~(kCategoryBits | kWhitespace), 0) << std::hex << "U+" << cp;
        white_space += (flags & kWhitespace) ? 1 : 0;
    }
    // The total guards the code points the sample table does not name: a white-space bit gained or
    // lost anywhere in the range changes it.
    EXPECT_EQ(white_space, 25);
}

TEST(Utf8, RoundTripsAtEveryLengthBoundary) {
    // The pairs 0x7F/0x80, 0x7FF/0x800 and 0xFFFF/0x10000 are the last and first values of
    // neighbouring lengths. 0xD7FF and 0xE000 are the closest neighbours of the surrogates, which
    // the decoder refuses.
    const uint32_t code_points[] = {0x00,   0x41,   0x7F,   0x80,    0x7FF,   0x800,   0xD7FF,
                                    0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF};
    for (uint32_t cp : code_points) {
        const std::string bytes = utf8_encode(cp);
        EXPECT_EQ(bytes.size(), cp < 0x80 ? 1u : cp < 0x800 ? 2u : cp < 0x10000 ? 3u : 4u) << std::hex << cp;
        // The length table sees only the lead byte, yet it must agree with what the encoder wrote.
        EXPECT_EQ(utf8_len(static_cast<uint8_t>(bytes[0])), bytes.size()) << std::hex << cp;
        size_t offset = 0;
        EXPECT_EQ(utf8_decode(bytes, offset), cp) << std::hex << cp;
        EXPECT_EQ(offset, bytes.size());
    }
    // A round trip would still pass if encoder and decoder made the same mistake, so the exact
    // bytes are pinned once.
    EXPECT_EQ(utf8_encode(0x10FFFF), "\xF4\x8F\xBF\xBF");
}

TEST(Utf8, DecodesAndAdvances) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    // The text is laid out as 1 + 2 + 3 + 4 bytes. Offset 1 is where the two-byte character
    // starts, so decoding it must leave the offset at 3.
    size_t offset = 1;
    EXPECT_EQ(utf8_decode(text, offset), 0xE9u);
    EXPECT_EQ(offset, 3u);
    EXPECT_EQ(unicode_cpts_from_utf8(text), (std::vector<uint32_t>{'a', 0xE9, 0x20AC, 0x1F600}));
    EXPECT_TRUE(unicode_cpts_from_utf8("").empty());
}

TEST(Utf8, MalformedFormsRaiseTheirError) {
    struct Case {
        // Filled from plain literals, so a case with a zero byte inside would be cut short at that
        // byte.
        std::string bytes;
        const char* message;
    };
    // Literals ending in A are split in two because a hex escape swallows every hex digit after
    // it. The overlong rows hold the largest value that fits a shorter form: E0 9F BF gives 0x7FF
    // and F0 8F BF BF gives 0xFFFF. F4 90 80 80 gives 0x110000, the first value past the end.
    const Case cases[] = {
        {"\xC3", "auralis::unicode: malformed UTF-8 (2-byte)"},  // truncated at the end
        {"\xC3"
         "A",
         "auralis::unicode: malformed UTF-8 (2-byte)"},  // no continuation byte
        {"\xE2\x82", "auralis::unicode: malformed UTF-8 (3-byte)"},
        {"\xE2\x82"
         "A",
         "auralis::unicode: malformed UTF-8 (3-byte)"},
        {"\xF0\x9F\x98", "auralis::unicode: malformed UTF-8 (4-byte)"},
        {"\x80", "auralis::unicode: malformed UTF-8 lead byte"},  // stray continuation byte
        {"\xBF", "auralis::unicode: malformed UTF-8 lead byte"},
        {"\xF8\x88\x80\x80\x80", "auralis::unicode: malformed UTF-8 lead byte"},
        {"\xFF", "auralis::unicode: malformed UTF-8 lead byte"},
        {"\xC0\x80", "auralis::unicode: malformed UTF-8 (overlong form)"},  // U+0000 in two bytes
        {"\xC1\xBF", "auralis::unicode: malformed UTF-8 (overlong form)"},
        {"\xE0\x9F\xBF", "auralis::unicode: malformed UTF-8 (overlong form)"},
        {"\xF0\x8F\xBF\xBF", "auralis::unicode: malformed UTF-8 (overlong form)"},
        {"\xED\xA0\x80", "auralis::unicode: malformed UTF-8 (surrogate code point)"},  // U+D800
        {"\xED\xBF\xBF", "auralis::unicode: malformed UTF-8 (surrogate code point)"},  // U+DFFF
        {"\xF4\x90\x80\x80", "auralis::unicode: malformed UTF-8 (code point above U+10FFFF)"},
        {"\xF7\xBF\xBF\xBF", "auralis::unicode: malformed UTF-8 (code point above U+10FFFF)"},
    };
    for (const Case& c : cases) {
        size_t offset = 0;
        try {
            utf8_decode(c.bytes, offset);
            // Reached only when nothing was thrown; without it a decoder that accepts the bytes
            // would pass unnoticed.
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
            EXPECT_EQ(offset, 0u) << "the offset moves only on success";
        }
        // The whole-text decoder lets the same error through, also mid-text.
        EXPECT_THROW(unicode_cpts_from_utf8("ok " + c.bytes), std::invalid_argument) << c.message;
    }
}

TEST(Utf8, EncodingAboveTheLastCodePointIsRefused) {
    // Four bytes have room for 21 bits, up to 0x1FFFFF, so a check on bit width alone would let
    // the first two values through.
    for (uint32_t cp : {0x110000u, 0x1FFFFFu, 0xFFFFFFFFu}) {
        try {
            utf8_encode(cp);
            ADD_FAILURE() << std::hex << cp;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "auralis::unicode: codepoint out of range");
        }
    }
}

// The table answers for bytes that cannot start a character too: 0x80 gives 1 and 0xFF gives 4,
// though utf8_decode throws on both. A length from it therefore does not show that the text is
// well formed.
TEST(Utf8, LengthTableNeverFails) {
    const std::pair<uint8_t, size_t> cases[] = {{0x41, 1}, {0x00, 1}, {0x80, 1}, {0xBF, 1}, {0xC3, 2},
                                                {0xDF, 2}, {0xE2, 3}, {0xF0, 4}, {0xFF, 4}};
    for (const auto& [lead, length] : cases) {
        EXPECT_EQ(utf8_len(lead), length) << std::hex << int(lead);
    }
}

TEST(ByteTable, MapsEveryByteToADistinctPrintableCodePoint) {
    const ByteUnicodeTables& tables = byte_unicode_tables();
    // Bytes that keep their own value are mixed with bytes that are renumbered from 0x100 in byte
    // order. 0x00 to 0x20 take 0x100 to 0x120, 0x7F takes 0x121, 0x80 to 0xA0 take 0x122 to 0x142,
    // and 0xAD takes 0x143.
    const std::pair<uint8_t, uint32_t> known[] = {{0x00, 0x100}, {0x20, 0x120}, {0x21, 0x21}, {0x7E, 0x7E},
                                                  {0x7F, 0x121}, {0xA0, 0x142}, {0xA1, 0xA1}, {0xAC, 0xAC},
                                                  {0xAD, 0x143}, {0xAE, 0xAE},  {0xFF, 0xFF}};
    for (const auto& [byte, cp] : known) {
        EXPECT_EQ(tables.byte_code_points[byte], cp) << int(byte);
    }
    // If two bytes shared a code point, the reverse table would have fewer than 256 entries.
    EXPECT_EQ(tables.code_point_to_byte.size(), 256u);
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never
    // end.
    for (int b = 0; b < 256; ++b) {
        const auto byte = static_cast<uint8_t>(b);
        EXPECT_EQ(tables.byte_strings[byte], utf8_encode(tables.byte_code_points[byte]));
        EXPECT_EQ(byte_to_unicode(byte), tables.byte_strings[byte]);
        EXPECT_EQ(unicode_to_byte(tables.byte_strings[byte]), b);
        EXPECT_FALSE(unicode_flags(tables.byte_code_points[byte]) & (kWhitespace | kControl)) << b;
    }
}

TEST(ByteTable, UnicodeToByteRefusesAnythingButOneTableCharacter) {
    // The result is wider than a byte so that -1 stays distinct from 255. Malformed text must also
    // give -1 here, not the exception utf8_decode raises, and two characters are refused even
    // though the first is in the table.
    const std::pair<std::string, int32_t> cases[] = {
        {"\xC4\xA0", 32},          // U+0120
        {"\xC4\xA0\xC4\xA0", -1},  // two characters
        {"\x80", -1},              // malformed
        {"", -1},
        {"\xE2\x82\xAC", -1},  // U+20AC is not in the table
        {"\xC3", -1},          // truncated
        {"A", 'A'},
    };
    for (const auto& [text, byte] : cases) {
        EXPECT_EQ(unicode_to_byte(text), byte) << text;
    }
}

}  // namespace
