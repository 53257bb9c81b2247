// The JSON helpers: equality by number form and regardless of key order,
// parse failures as values, and the pure-ASCII indented writer.

#include <gtest/gtest.h>

#include "config/json.h"
#include "config/json_writer.h"

namespace wordwhirl {
namespace {

// Only for texts known to be valid, as it takes the value without looking at ok().
Json parse(const char* text) { return json_parse(text).value(); }

// Two JSON texts and whether their parsed values count as equal.
struct EqualityCase {
  const char* a;
  const char* b;
  bool equal;
};

TEST(JsonEqual, ComparesNumberFormsAndIgnoresKeyOrder) {
  // An integer never equals a float, so 8 differs from 8.0, and this also holds inside an object.
  // Key order is ignored, while array order counts.
  const EqualityCase cases[] = {
      {"8", "8", true},
      {"8", "8.0", false},
      {"8.0", "8.0", true},
      {"-1", "-1", true},
      {"-1", "1", false},
      {"2.5", "2.5", true},
      {"\"8\"", "8", false},
      {"null", "null", true},
      {"null", "false", false},
      {R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})", true},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {R"({"a":8})", R"({"a":8.0})", false},
      {"[1,2]", "[2,1]", false},
      {"[]", "{}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_equal(parse(c.a), parse(c.b)), c.equal) << c.a << " vs " << c.b;
  }
}

TEST(JsonEqual, IntegerGivenInCodeEqualsTheSameIntegerRead) {
  // A number made in code may be signed or unsigned. Both must equal the integer read from text,
  // since only the integer and float forms are kept apart.
  EXPECT_TRUE(json_equal(Json(8), parse("8")));
  EXPECT_TRUE(json_equal(Json(8u), parse("8")));
  EXPECT_FALSE(json_equal(Json(8), parse("8.0")));
}

TEST(JsonParse, EveryFailureIsAValueWithADescription) {
  // Besides broken syntax, the list holds 1e400 and -1e400, which lie beyond the range of a double
  // (about 1.8e308), and a byte that can never occur in UTF-8.
  const char* bad[] = {"", "{", "{\"a\":}", "[1,]", "1e400", "-1e400", "\"\xff\"", "nul"};
  for (const char* text : bad) {
    auto parsed = json_parse(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_FALSE(parsed.error().empty());
    EXPECT_NE(parsed.error().front(), '[') << "library tag left in: " << parsed.error();
  }
  EXPECT_NE(json_parse("{\n  \"a\": x}").error().find("line 2"), std::string::npos);
}

// For example, nested(2) gives "[[1]]".
std::string nested(std::size_t levels, const std::string& inner = "1") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

TEST(JsonParse, RefusesNestingDeeperThan256Levels) {
  EXPECT_TRUE(json_parse(nested(256)).ok());
  // Brackets inside strings, escaped quotes included, are text.
  EXPECT_TRUE(json_parse(nested(256, R"("[[{\"[{")")).ok());
  const struct {
    std::string text;
    const char* error;
  } refused[] = {
      {nested(257),
       "parse error at line 1, column 257: arrays and objects nest deeper than 256 levels"},
      {"{\"a\":\n" + std::string(300, '{'),
       "parse error at line 2, column 256: arrays and objects nest deeper than 256 levels"},
      // What once crashed the program at start: 100,000 levels of objects.
      {[] {
         std::string text;
         for (int i = 0; i < 100000; ++i) text += "{\"a\":";
         return text + "1" + std::string(100000, '}');
       }(),
       "parse error at line 1, column 1281: arrays and objects nest deeper than 256 levels"},
  };
  for (const auto& c : refused) {
    auto parsed = json_parse(c.text);
    // Only the start of the text is printed, as the largest one has about 600,000 characters.
    ASSERT_FALSE(parsed.ok()) << c.text.substr(0, 40);
    EXPECT_EQ(parsed.error(), c.error);
  }
}

TEST(JsonParse, QuotesOnlyTheStartOfALongToken) {
  const std::string cut_off = "{\"vocabulary\": [\"" + std::string(10'000'000, 'a');
  auto parsed = json_parse(cut_off);
  // The opening part has 17 characters, so the input ends after column 10,000,017 and the error
  // stands one further. The excerpt is 40 bytes: the quote and 39 letters.
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error(),
            "parse error at line 1, column 10000018: syntax error while parsing value - invalid "
            "string: missing closing quote; last read: '\"" +
                std::string(39, 'a') + "...'");
  // A character is never cut in half: the 40th byte would be the first of é.
  auto accented = json_parse("[\"" + std::string(38, 'a') + "\xC3\xA9\xC3\xA9\x01\"]");
  // The raw control character \x01 is what makes this string invalid; the accents themselves are
  // fine. The quote and 38 letters fill 39 bytes, and the two bytes of é no longer fit into 40.
  ASSERT_FALSE(accented.ok());
  EXPECT_TRUE(accented.error().ends_with("; last read: '\"" + std::string(38, 'a') + "...'"))
      << accented.error();
  // Short tokens are quoted whole, and what follows the excerpt stays.
  EXPECT_TRUE(json_parse("[nul]").error().ends_with("last read: '[nul]'"))
      << json_parse("[nul]").error();
  // The key lacks its colon. The excerpt gets shortened, but the hint after it must survive, and
  // the limit of 150 shows that the 100-letter key was not quoted in full.
  auto expected = json_parse("{\"" + std::string(100, 'k') + "\" 1}");
  ASSERT_FALSE(expected.ok());
  EXPECT_TRUE(expected.error().ends_with("; expected ':'")) << expected.error();
  EXPECT_LT(expected.error().size(), 150u) << expected.error();
}

TEST(JsonCompact, ReplacesInvalidUtf8InsteadOfThrowing) {
  // The literal is split because a hex escape takes every hex digit that follows, and "b" is one.
  // The same goes for the expected text below.
  Json text = std::string(
      "a\xff"
      "b");
  EXPECT_EQ(json_compact(text),
            "\"a\xEF\xBF\xBD"
            "b\"");
  // Valid text beyond ASCII passes through unchanged here, unlike in json_write_string.
  EXPECT_EQ(json_compact(Json("café")), "\"café\"");
}

struct StringCase {
  std::string text;
  std::string written;
};

TEST(JsonWriteString, EscapesEverythingOutsidePrintableAscii) {
  const StringCase cases[] = {
      {"plain text", "\"plain text\""},
      {"café", "\"caf\\u00e9\""},
      {"🎤", "\"\\ud83c\\udfa4\""},
      {"\x7f", "\"\\u007f\""},
      {"\x01\x1f", "\"\\u0001\\u001f\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
      {"/~", "\"/~\""},
      {"日本", "\"\\u65e5\\u672c\""},
      {"\xff", "\"\\ufffd\""},
      {std::string("a\0b", 3), "\"a\\u0000b\""},
  };
  for (const auto& c : cases) {
    std::string out;
    json_write_string(out, c.text);
    EXPECT_EQ(out, c.written) << c.text;
  }
}

TEST(JsonWritePretty, IndentsTwoSpacesPerLevelWithLineFeeds) {
  // Empty arrays and objects stay on one line at any depth, 8.0 keeps its fraction so that it
  // reads back as a float, and keys are escaped just like values.
  const struct {
    const char* value;
    const char* written;
  } cases[] = {
      {R"({"hotkey":"F8"})", "{\n  \"hotkey\": \"F8\"\n}"},
      {R"({})", "{}"},
      {R"([])", "[]"},
      {R"({"a":[1,{"b":[]}],"c":{},"d":null})",
       "{\n  \"a\": [\n    1,\n    {\n      \"b\": []\n    }\n  ],\n  \"c\": {},\n  \"d\": "
       "null\n}"},
      {R"([2.5,8.0,-3,true])", "[\n  2.5,\n  8.0,\n  -3,\n  true\n]"},
      {R"({"caf\u00e9":"x"})", "{\n  \"caf\\u00e9\": \"x\"\n}"},
  };
  for (const auto& c : cases) {
    std::string out;
    json_write_pretty(out, parse(c.value), 0);
    EXPECT_EQ(out, c.written) << c.value;
  }
}

TEST(JsonWritePretty, StartsAtTheGivenDepth) {
  std::string out;
  // The opening bracket gets no indent, since the caller has already written what stands before
  // it. At depth 2 the elements stand at 3 * 2 = 6 spaces and the closing bracket at 4.
  json_write_pretty(out, parse("[1]"), 2);
  EXPECT_EQ(out, "[\n      1\n    ]");
}

}  // namespace
}  // namespace wordwhirl
