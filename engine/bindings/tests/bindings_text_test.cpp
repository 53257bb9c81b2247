// Texts and lengths at the engine boundary: lossy UTF-8 copies, the signed
// 32-bit count limit and zero bytes inside texts.

#include <gtest/gtest.h>

#include <limits>

#include "bindings/c_text.h"

namespace wordwhirl::bindings {
namespace {

// Checks the helpers that carry texts and lengths across the C boundary: one repairs incoming text
// and cannot fail, while the other two refuse what the engine could not represent. This constant
// is U+FFFD in UTF-8, the three bytes that stand in for each invalid sequence.
const std::string kFffd = "\xEF\xBF\xBD";

TEST(CStringToOwned, CopiesValidUtf8AndReplacesEachInvalidSequence) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  // A cut-off sequence counts as one error as far as it was valid: E2 82 gives one replacement. In
  // ED A0 80 the second byte is already not allowed after ED, so each of the three bytes gets its
  // own. Some literals are split because a following "a" or "b" would be read as part of the hex
  // escape.
  const Case cases[] = {
      {"ascii", "hello", "hello"},
      {"empty", "", ""},
      {"two to four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone continuation",
       "a\x80"
       "b",
       "a" + kFffd + "b"},
      {"two continuations", "\x80\x80", kFffd + kFffd},
      {"overlong two-byte lead", "\xC0\xAF", kFffd + kFffd},
      {"truncated three-byte at end", "a\xE2\x82", "a" + kFffd},
      {"truncated four-byte before ascii", "\xF0\x9F\x98z", kFffd + "z"},
      {"surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"overlong three-byte", "\xE0\x80\x80", kFffd + kFffd + kFffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"invalid lead byte",
       "\xFF"
       "a",
       kFffd + "a"},
      {"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) EXPECT_EQ(c_string_to_owned(c.bytes.c_str()), c.expected) << c.name;
}

TEST(CStringToOwned, ANullPointerIsTheEmptyText) { EXPECT_EQ(c_string_to_owned(nullptr), ""); }

TEST(CheckedI32Len, RefusesLengthsFromTwoToTheThirtyFirst) {
  const std::size_t largest = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(*checked_i32_len(0), 0);
  EXPECT_EQ(*checked_i32_len(largest), std::numeric_limits<std::int32_t>::max());
  // The largest size_t is tested too, because a plain cast to 32 bits would turn it into -1.
  for (const std::size_t too_long : {largest + 1, std::numeric_limits<std::size_t>::max()}) {
    const auto refused = checked_i32_len(too_long);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::InvalidArgument);
    EXPECT_EQ(refused.error().message, "length " + std::to_string(too_long) + " exceeds i32::MAX");
  }
}

TEST(ZeroTerminatedCopy, NamesThePositionOfTheFirstZeroByte) {
  using namespace std::string_literals;
  EXPECT_EQ(*zero_terminated_copy("en"), "en");
  EXPECT_EQ(*zero_terminated_copy(""), "");
  // Positions count from 0. In the last text bytes 2 and 3 are both zero, and the first of them is
  // reported.
  const std::pair<std::string, std::size_t> cases[] = {{"\0en"s, 0}, {"e\0n"s, 1}, {"en\0\0"s, 2}};
  for (const auto& [text, position] : cases) {
    const auto refused = zero_terminated_copy(text);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::InteriorNul);
    EXPECT_EQ(
        refused.error().display_text(),
        "string contains an interior NUL byte: nul byte found in provided data at position: " +
            std::to_string(position));
  }
}

}  // namespace
}  // namespace wordwhirl::bindings
