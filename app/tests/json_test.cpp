// The JSON helpers: equality by number form and regardless of key order,
// parse failures as values, and the pure-ASCII indented writer.

#include <gtest/gtest.h>

#include "config/json.h"
#include "config/json_writer.h"

namespace wordwhirl {
namespace {

Json parse(const char* text) { return json_parse(text).value(); }

struct EqualityCase {
  const char* a;
  const char* b;
  bool equal;
};

TEST(JsonEqual, ComparesNumberFormsAndIgnoresKeyOrder) {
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
  EXPECT_TRUE(json_equal(Json(8), parse("8")));
  EXPECT_TRUE(json_equal(Json(8u), parse("8")));
  EXPECT_FALSE(json_equal(Json(8), parse("8.0")));
}

TEST(JsonParse, EveryFailureIsAValueWithADescription) {
  const char* bad[] = {"", "{", "{\"a\":}", "[1,]", "1e400", "-1e400", "\"\xff\"", "nul"};
  for (const char* text : bad) {
    auto parsed = json_parse(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_FALSE(parsed.error().empty());
    EXPECT_NE(parsed.error().front(), '[') << "library tag left in: " << parsed.error();
  }
  EXPECT_NE(json_parse("{\n  \"a\": x}").error().find("line 2"), std::string::npos);
}

TEST(JsonCompact, ReplacesInvalidUtf8InsteadOfThrowing) {
  Json text = std::string("a\xff" "b");
  EXPECT_EQ(json_compact(text), "\"a\xEF\xBF\xBD" "b\"");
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
  const struct {
    const char* value;
    const char* written;
  } cases[] = {
      {R"({"hotkey":"F8"})", "{\n  \"hotkey\": \"F8\"\n}"},
      {R"({})", "{}"},
      {R"([])", "[]"},
      {R"({"a":[1,{"b":[]}],"c":{},"d":null})",
       "{\n  \"a\": [\n    1,\n    {\n      \"b\": []\n    }\n  ],\n  \"c\": {},\n  \"d\": null\n}"},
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
  json_write_pretty(out, parse("[1]"), 2);
  EXPECT_EQ(out, "[\n      1\n    ]");
}

}  // namespace
}  // namespace wordwhirl
