// The insertion probe: its lines, its events, its waits on the application
// clock, and that a failing method does not stop it.

#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/json.h"
#include "main/commands_probe.h"
#include "platform/headless/headless_input.h"
#include "platform/headless/headless_shell.h"
#include "platform/headless/virtual_clock.h"
#include "text/probe.h"

namespace wordwhirl {
namespace {

using namespace std::chrono_literals;
using platform::headless::headless_input;

// Runs the insertion probe against the headless input and a clock that tests control, and checks
// what it waits for, sends and types. One test calls run_probe directly with its own ports;
// another starts probe_thread on a headless shell and moves virtual time forward by hand. The
// headless input is shared by the whole process, so the tests reset it before and after use.
TEST(ProbeLine, NumbersTheLineAndNamesTheMethod) {
  EXPECT_EQ(probe_line(1, InsertMethod::TypistText),
            std::string("[1] typist.text() ") + kProbeSentence + "\n");
  EXPECT_EQ(probe_line(3, InsertMethod::ClipboardPaste),
            std::string("[3] clipboard + Ctrl+V ") + kProbeSentence + "\n");
}

// Records every wait and returns at once.
class InstantClock final : public platform::Clock {
 public:
  Duration now() override { return Duration(0); }
  void sleep_for(Duration duration) override {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(duration);
  }
  std::vector<Duration> sleeps() {
    // Returns a copy made under the lock, so the caller can read it while further waits are
    // recorded.
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  std::mutex mutex_;
  std::vector<Duration> sleeps_;
};

TEST(Probe, ADelayBeyondWhatTheClockCountsWaitsTheLongestItCounts) {
  headless_input().reset();
  // The largest duration, cut down to whole seconds. On a clock counting nanoseconds in 64 bits
  // that is 9,223,372,036 seconds, so a delay of 9,300,000,000 does not fit and must be capped
  // instead of overflowing.
  const auto longest =
      std::chrono::duration_cast<std::chrono::seconds>(platform::Clock::Duration::max());
  const std::pair<std::uint64_t, platform::Clock::Duration> cases[] = {
      {5, 5s},
      {9'223'372'036, 9'223'372'036s},
      {9'300'000'000, longest},
      {std::numeric_limits<std::uint64_t>::max(), longest},
  };
  for (const auto& [delay, wait] : cases) {
    SCOPED_TRACE(delay);
    ProbePorts ports;
    auto clock = std::make_shared<InstantClock>();
    ports.clock = clock;
    // The callbacks do nothing because this test looks only at the waits, but they are set so that
    // the probe has something to call.
    ports.step_done = [](std::uint64_t, std::uint64_t, const InsertReport&) {};
    ports.finished = [] {};
    run_probe(ports, delay);
    ASSERT_FALSE(clock->sleeps().empty());
    // The first wait is the delay before the probe starts; the later ones are the pauses between
    // its steps.
    EXPECT_EQ(clock->sleeps().front(), wait);
  }
  headless_input().reset();
}

TEST(Probe, TriesEveryMethodAndReportsEachStep) {
  headless_input().reset();
  headless_input().set_clipboard("old");
  platform::headless::HeadlessInputFailures failures;
  failures.type_text = "refused";  // step 1 fails, the rest still run
  headless_input().set_failures(failures);
  auto shell = platform::headless::HeadlessShell::create();
  auto clock = std::make_shared<platform::headless::VirtualClock>();
  // Stored under the interface type, since managed state is looked up by type and a VirtualClock
  // entry would be a different one.
  shell->state().manage<platform::Clock>(clock);

  std::thread probe(probe_thread, platform::AppHandle(shell), 5);
  // Five sleeps are expected: the starting delay and one pause for each of the four methods.
  // Waiting until the probe is asleep keeps the clock from moving before the sleep has begun, and
  // 5 seconds also cover a pause of 700 ms.
  for (int sleeps = 0; sleeps < 5; ++sleeps) {
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(5s);
  }
  // The probe has ended after this, so its events and the typed text no longer change.
  probe.join();

  EXPECT_EQ(clock->sleeps(),
            (std::vector<platform::Clock::Duration>{5s, 700ms, 700ms, 700ms, 700ms}));
  const auto steps = shell->events_named("probe-step");
  ASSERT_EQ(steps.size(), 4u);
  const char* methods[] = {"typist-text", "typist-keys", "clipboard-paste", "clipboard-only"};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_FALSE(steps[i].window.has_value()) << "sent to every window";
    Json payload = json_parse(steps[i].payload).value();
    EXPECT_EQ(payload["index"], i + 1);
    EXPECT_EQ(payload["total"], 4);
    EXPECT_EQ(payload["report"]["method"], methods[i]);
    // The count covers the whole line: 6 characters for the number in brackets, the spaces and the
    // line break, 29 for the sentence, and the label. With typist.text(), 13 characters long, that
    // makes 48.
    EXPECT_EQ(payload["report"]["chars"],
              29 + 6 + std::string(insert_method_label(static_cast<InsertMethod>(i))).size());
    // Only the first step fails, because only typing text was set to be refused.
    EXPECT_EQ(payload["report"]["ok"], i != 0);
  }
  EXPECT_EQ(json_parse(steps[0].payload).value()["report"]["error"], "typist.text failed: refused");
  const auto done = shell->events_named("probe-done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].payload, "null");
  // Step 1 was refused and step 4 leaves its line on the clipboard, so just the two middle steps
  // reach the typed text.
  EXPECT_EQ(headless_input().typed(),
            probe_line(2, InsertMethod::TypistKeys) + probe_line(3, InsertMethod::ClipboardPaste));
  // The last step's line is what remains; the old clipboard text is not put back after it.
  EXPECT_EQ(headless_input().clipboard_text(), probe_line(4, InsertMethod::ClipboardOnly));
  headless_input().reset();
}

}  // namespace
}  // namespace wordwhirl
