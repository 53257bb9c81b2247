// The messages of the script bridge: what a page may send, and what the
// shell sends back.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/linux/bridge_protocol.h"
#include "platform/linux/invocation_key.h"

namespace wordwhirl::platform::gtk {
namespace {

using nlohmann::json;

// The refused keys below differ from this one in the last digit, by one digit too many, by being a
// number, or by not being there.
constexpr const char* kKey = "00ff00ff";

TEST(BridgeProtocolTest, MessagesAreReadOnlyWithTheKeyAndTheirShape) {
  struct Case {
    const char* message;
    const char* command;    // null: refused
    const char* arguments;  // null: raw bytes (or refused)
    const char* refusal;
  };
  // The arguments travel as JSON text inside the JSON message and come out as they were sent:
  // {"b":1,"a":2} keeps b before a, where parsing and writing it again with nlohmann::json would
  // sort the keys. Null or missing args both mean that the call carries no JSON.
  const Case cases[] = {
      {R"({"key":"00ff00ff","command":"config_get","args":"{}"})", "config_get", "{}", nullptr},
      {R"({"key":"00ff00ff","command":"config_set","args":"{\"patch\":{\"b\":1,\"a\":2}}"})",
       "config_set", R"({"patch":{"b":1,"a":2}})", nullptr},
      {R"({"key":"00ff00ff","command":"history_copy","args":null})", "history_copy", nullptr,
       nullptr},
      {R"({"key":"00ff00ff","command":"history_copy"})", "history_copy", nullptr, nullptr},
      {R"({"key":"00ff00fe","command":"config_get","args":"{}"})", nullptr, nullptr,
       "the page sent a command without this process's invocation key"},
      {R"({"key":"00ff00ff0","command":"config_get","args":"{}"})", nullptr, nullptr,
       "the page sent a command without this process's invocation key"},
      {R"({"command":"config_get","args":"{}"})", nullptr, nullptr,
       "the page sent a command without this process's invocation key"},
      {R"({"key":12,"command":"config_get"})", nullptr, nullptr,
       "the page sent a command without this process's invocation key"},
      {R"({"key":"00ff00ff","args":"{}"})", nullptr, nullptr,
       "the page sent a command without a name"},
      {R"({"key":"00ff00ff","command":["x"]})", nullptr, nullptr,
       "the page sent a command without a name"},
      {R"({"key":"00ff00ff","command":"x","args":{"a":1}})", nullptr, nullptr,
       "the page sent command arguments that are not JSON text"},
      {R"("just text")", nullptr, nullptr, "the page sent a command that is not an object"},
      {R"({"key":)", nullptr, nullptr, "the page sent a command that is not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Result<BridgeCall> call = read_bridge_message(c.message, kKey);
    if (c.command == nullptr) {
      ASSERT_FALSE(call);
      // The whole text is compared, so each case must be refused for its own reason and not by
      // some earlier check.
      EXPECT_EQ(call.error(), c.refusal);
      continue;
    }
    ASSERT_TRUE(call) << call.error();
    EXPECT_EQ(call.value().command, c.command);
    if (c.arguments == nullptr) {
      // No arguments is a state of its own, different from the empty object "{}", because it marks
      // a call with raw bytes.
      EXPECT_FALSE(call.value().arguments_json.has_value());
    } else {
      EXPECT_EQ(call.value().arguments_json, c.arguments);
    }
  }
}

TEST(BridgeProtocolTest, RepliesAreJsonThePageCanRead) {
  struct Case {
    std::string reply;
    json expected;
  };
  // A result is put into the reply as JSON, so a broken one has to become an error or it would
  // spoil the whole reply. A byte that is not UTF-8, such as ff, turns into the replacement
  // character ef bf bd.
  const Case cases[] = {
      {reply_with_result(R"({"b":1,"a":[true,null]})"),
       json::parse(R"({"ok":true,"value":{"b":1,"a":[true,null]}})")},
      {reply_with_result("null"), json{{"ok", true}, {"value", nullptr}}},
      {reply_with_result("{broken"),
       json{{"ok", false}, {"error", "the command answered with text that is not JSON"}}},
      {reply_with_error("caption is not #RRGGBB"),
       json{{"ok", false}, {"error", "caption is not #RRGGBB"}}},
      {reply_with_error("quote \" backslash \\ newline \n café"),
       json{{"ok", false}, {"error", "quote \" backslash \\ newline \n café"}}},
      {reply_with_error(std::string("bad \xff byte")),
       json{{"ok", false}, {"error", "bad \xef\xbf\xbd byte"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // With exceptions off, a bad reply gives a discarded value, which the next line reports along
    // with the trace.
    json parsed = json::parse(c.reply, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded());
    // The replies are compared as JSON values, so the order of their keys does not matter.
    EXPECT_EQ(parsed, c.expected);
  }
}

TEST(BridgeProtocolTest, EventScriptsCarryPayloadsAsStringsOnly) {
  EXPECT_EQ(
      event_dispatch_script("bar-phase", R"({"phase":"idle"})"),
      R"(window.__WORDWHIRL_EVENTS__ && window.__WORDWHIRL_EVENTS__.dispatch("bar-phase", "{\"phase\":\"idle\"}");)");
  // A payload that tries to close the string and run code stays one string.
  std::string hostile = R"("x"); alert(1); ("")";
  std::string script = event_dispatch_script("e", hostile);
  // The first comma and space in the script stand between the event's name and the payload, so the
  // payload's literal starts two characters further on.
  std::string literal = script.substr(script.find(", ") + 2);
  literal = literal.substr(0, literal.size() - 2);  // drop ");"
  // Parsing fails if anything follows the closing quote, so this also proves that the payload did
  // not end its string early.
  EXPECT_EQ(json::parse(literal), hostile);
}

TEST(BridgeProtocolTest, BridgeScriptCarriesTheKeyAndChannel) {
  std::string script = bridge_script("abc123");
  EXPECT_NE(script.find("const key = 'abc123';"), std::string::npos);
  EXPECT_NE(script.find("window.webkit.messageHandlers['wordwhirl']"), std::string::npos);
  // A mark left in the template would reach the page in place of the key, and its commands would
  // then be refused.
  EXPECT_EQ(script.find("@KEY@"), std::string::npos);
}

TEST(InvocationKeyTest, OneRandomKeyPerProcess) {
  const std::string& key = invocation_key();
  // Each hex digit holds four bits, so 64 of them make a key of 256 bits.
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The addresses are compared, not the texts: both calls must return the same stored key, since
  // the page and the check of its messages have to agree for as long as the process runs.
  EXPECT_EQ(&invocation_key(), &key);
  EXPECT_NE(key, std::string(64, '0'));
  struct Case {
    const char* offered;
    const char* expected;
    bool same;
  };
  // The offered keys include one that is too short and one that is too long. Comparing only the
  // shared length would accept "ab" or "abcd" for "abc".
  const Case cases[] = {{"abc", "abc", true},
                        {"abd", "abc", false},
                        {"ab", "abc", false},
                        {"", "", true},
                        {"abcd", "abc", false}};
  for (const Case& c : cases) EXPECT_EQ(same_key(c.offered, c.expected), c.same) << c.offered;
}

}  // namespace
}  // namespace wordwhirl::platform::gtk
