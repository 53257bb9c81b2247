// The pieces of the platform interfaces that both shells share: the
// one-shot command reply, managed state by type and key names.

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/command_reply.h"
#include "platform/managed_state.h"
#include "platform/shortcut.h"

namespace wordwhirl::platform {
namespace {

// Checks that a reply passes on one answer however many are given, that managed state holds one
// value for each type, and that function keys have their names. Copies of a reply share whether it
// was answered, so an answer through one copy silences the others, even across threads.
TEST(CommandReply, DeliversOnlyTheFirstAnswer) {
  std::vector<std::pair<bool, std::string>> delivered;
  CommandReply reply([&](bool ok, std::string body) { delivered.emplace_back(ok, body); });
  CommandReply copy = reply;  // a task may carry the reply away
  EXPECT_FALSE(reply.answered());
  copy.resolve_json("null");
  reply.reject("too late");
  copy.resolve_json("1");
  EXPECT_TRUE(reply.answered());
  // The count is checked first because the next line indexes the list. The later rejection and the
  // second value have left no trace.
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], std::make_pair(true, std::string("null")));
}

TEST(CommandReply, RacingAnswersDeliverExactlyOne) {
  std::atomic<int> deliveries{0};
  CommandReply reply([&](bool, std::string) { ++deliveries; });
  std::vector<std::thread> racers;
  // Each thread owns a copy of the reply, and all eight answer at about the same time.
  for (int i = 0; i < 8; ++i) racers.emplace_back([reply]() mutable { reply.reject("x"); });
  for (auto& racer : racers) racer.join();
  EXPECT_EQ(deliveries.load(), 1);
}

TEST(ManagedState, KeepsOneValuePerType) {
  ManagedState state;
  EXPECT_EQ(state.get<int>(), nullptr);
  EXPECT_TRUE(state.manage(std::make_shared<int>(1)));
  // A second value of a type is refused and the first stays, so the int read below is still 1.
  EXPECT_FALSE(state.manage(std::make_shared<int>(2)));
  EXPECT_TRUE(state.manage(std::make_shared<std::string>("text")));
  EXPECT_EQ(*state.get<int>(), 1);
  EXPECT_EQ(*state.get<std::string>(), "text");
}

TEST(FunctionKeyName, NamesEveryKey) {
  EXPECT_EQ(function_key_name(FunctionKey::F1), "F1");
  EXPECT_EQ(function_key_name(FunctionKey::F9), "F9");
  EXPECT_EQ(function_key_name(FunctionKey::F24), "F24");
}

}  // namespace
}  // namespace wordwhirl::platform
