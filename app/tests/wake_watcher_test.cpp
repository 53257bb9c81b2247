// The wake watcher's decision on a scripted wall clock: which jumps count as
// a wake from sleep, when it warms the engine again and what it logs.

#include <gtest/gtest.h>

#include <regex>

#include "main/pilot.h"
#include "main/wake_watcher.h"
#include "platform/headless/headless_shell.h"
#include "stub_engine.h"

namespace wordwhirl {
namespace {

constexpr std::int64_t kSecond = 10'000'000;  // 100-ns units

TEST(WakeGap, CountsOnlyForwardJumpsOfMoreThanThirtySeconds) {
  struct Case {
    const char* name;
    std::int64_t ahead;
    std::optional<std::int64_t> gap;
  };
  // The limit is compared in ticks, before the gap is cut to whole seconds: 30 s and one tick
  // counts as a wake yet reads 30, while exactly 30 s doesn't count. Five minutes and 4'000'000
  // ticks are 300.4 s and read 300.
  const Case cases[] = {
      {"one regular pass", 10 * kSecond, std::nullopt},
      {"25 s", 25 * kSecond, std::nullopt},
      {"exactly 30 s", 30 * kSecond, std::nullopt},
      {"30 s and a tick", 30 * kSecond + 1, 30},
      {"31 s", 31 * kSecond, 31},
      {"five minutes", 300 * kSecond + 4'000'000, 300},
      {"clock set back", -3600 * kSecond, std::nullopt},
      {"no change", 0, std::nullopt},
  };
  // Large enough that setting the clock back an hour still leaves a positive reading.
  const std::int64_t previous = 17'000'000'000'000'000;
  for (const auto& c : cases)
    EXPECT_EQ(wake_gap_seconds(previous, previous + c.ahead), c.gap) << c.name;
}

TEST(WallClock, ReadsTheSystemTimeInHundredsOfNanoseconds) {
  const auto reading = wall_clock_100ns();
  const auto system = std::chrono::system_clock::now().time_since_epoch();
  const auto system_100ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(system).count() / 100;
  // An hour is generous for two readings taken moments apart, but a reading in another unit or
  // from another epoch would miss it by far.
  EXPECT_LE(std::llabs(system_100ns - reading), 3600 * kSecond);
}

// Sleeps that return at once, noting how long they were asked to be.
class InstantClock final : public platform::Clock {
 public:
  // Time moves only through `sleep_for`; the wall clock is scripted separately, so a sleep here
  // never looks like a jump.
  Duration now() override { return slept_; }
  void sleep_for(Duration duration) override {
    slept_ += duration;
    sleeps.push_back(duration);
  }
  std::vector<Duration> sleeps;

 private:
  Duration slept_{0};
};

// Runs the watcher one pass at a time against a stub engine. A test builds the watcher, moves
// `wall_` on and calls `watch_once`; the gap is then seen against the reading the watcher already
// holds.
class WakeWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    stub_ = stub::open_stub_engine();
    // The slot owns the only reference to the engine, and the session is made from the library
    // opened just above.
    slot_ = std::make_unique<Guarded<std::shared_ptr<LoadedEngine>>>(std::make_shared<LoadedEngine>(
        std::vector<std::string>{"en"}, "/m.gguf", "CPU", stub::make_session(stub_.library)));
  }

  WakeWatcher make_watcher() {
    WakeWatchPorts ports;
    ports.clock = clock_;
    // The ports read the fixture's members at each call, so later changes to `wall_` and
    // `bootstrap_running_` reach a watcher already built. The watcher must not outlive the
    // fixture.
    ports.wall_clock = [this] { return wall_; };
    ports.engine_to_rewarm = [this] { return engine_to_rewarm(*slot_, bootstrap_running_); };
    ports.log = [this](std::string_view line) { log_.emplace_back(line); };
    return WakeWatcher(std::move(ports));
  }
  std::size_t engine_runs() {
    std::lock_guard lock(stub_.control->mutex);
    return stub_.control->runs.size();
  }

  stub::StubEngine stub_;
  // Declared after `stub_`, so it is destroyed first and the session goes before the library it
  // was made from.
  std::unique_ptr<Guarded<std::shared_ptr<LoadedEngine>>> slot_;
  std::shared_ptr<InstantClock> clock_ = std::make_shared<InstantClock>();
  std::atomic<int> bootstrap_running_{0};
  std::int64_t wall_ = 17'000'000'000'000'000;
  std::vector<std::string> log_;
};

TEST_F(WakeWatch, RewarmsOnceAfterTheMachineSlept) {
  auto watcher = make_watcher();
  struct Pass {
    const char* name;
    std::int64_t wall_ahead;
    std::size_t runs_after;
  };
  // `runs_after` is a running total. One warm-up takes four engine runs, so a total that stays at
  // 4 means no later pass warmed again. The last pass moves 10 s on from the set-back reading and
  // counts as a regular one.
  const Pass passes[] = {
      {"awake", 10 * kSecond, 0},
      {"slept five minutes", 300 * kSecond, 4},
      {"awake again", 10 * kSecond, 4},
      {"25 s", 25 * kSecond, 4},
      {"clock set back", -600 * kSecond, 4},
      {"set back then on", 10 * kSecond, 4},
  };
  for (const auto& pass : passes) {
    wall_ += pass.wall_ahead;
    watcher.watch_once();
    EXPECT_EQ(engine_runs(), pass.runs_after) << pass.name;
  }
  // One wake gives two lines, the announcement and the duration; the other five passes log
  // nothing.
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_[0], "[engine] awake after 300s; re-warming");
  EXPECT_TRUE(std::regex_match(log_[1], std::regex(R"(\[engine\] wake warmup \d+ms)"))) << log_[1];
  // One sleep of ten seconds per pass, whatever the wall clock did.
  EXPECT_EQ(clock_->sleeps, std::vector<platform::Clock::Duration>(6, std::chrono::seconds(10)));
}

TEST_F(WakeWatch, StaysQuietWithoutAnEngineToWarm) {
  struct Case {
    const char* name;
    bool bootstrap_running;
    bool empty_slot;
    bool poisoned_slot;
  };
  const Case cases[] = {
      {"bootstrap running", true, false, false},
      {"no engine loaded", false, true, false},
      {"slot poisoned", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case a fresh engine and slot, so an emptied or poisoned slot doesn't carry over.
    // `log_` isn't reset and must stay empty through all the cases.
    SetUp();
    bootstrap_running_ = c.bootstrap_running ? 1 : 0;
    // The first star unwraps the result of locking, the second reaches the guarded pointer.
    if (c.empty_slot) **slot_->lock() = nullptr;
    if (c.poisoned_slot) slot_->poison_for_test();
    auto watcher = make_watcher();
    // Well past the 30 s limit, so the silence comes from the engine port and not from a gap too
    // short to count.
    wall_ += 120 * kSecond;
    watcher.watch_once();
    EXPECT_TRUE(log_.empty());
    EXPECT_EQ(engine_runs(), 0u);
  }
}

TEST_F(WakeWatch, LogsAFailedWarmUpAndTriesAgainAtTheNextWake) {
  {
    // The block releases the mutex before the watcher runs the engine.
    std::lock_guard lock(stub_.control->mutex);
    // A single status, so only the first run fails and the later ones succeed.
    stub_.control->run_statuses = {8};
  }
  auto watcher = make_watcher();
  wall_ += 45 * kSecond;
  watcher.watch_once();
  wall_ += 45 * kSecond;
  watcher.watch_once();
  ASSERT_EQ(log_.size(), 4u);
  EXPECT_EQ(log_[0], "[engine] awake after 45s; re-warming");
  EXPECT_EQ(log_[1],
            "[engine] wake warmup failed: transcribe failed: backend error: run: backend error "
            "(status 8)");
  EXPECT_EQ(log_[2], "[engine] awake after 45s; re-warming");
  EXPECT_TRUE(log_[3].starts_with("[engine] wake warmup ")) << log_[3];
  // The first warm-up stopped at its failed run and the second made all four: 1 + 4 = 5.
  EXPECT_EQ(engine_runs(), 5u);
}

TEST_F(WakeWatch, TheWatcherDropsItsReferenceAfterTheWarmUp) {
  auto watcher = make_watcher();
  wall_ += 60 * kSecond;
  watcher.watch_once();
  **slot_->lock() = nullptr;  // the slot let go: the watcher held the last reference
  // The watcher is still alive here, so a reference kept by it would leave this list empty. The
  // session is freed before its model.
  EXPECT_EQ(stub_.control->events, (std::vector<std::string>{"session_free", "model_free"}));
}

TEST(WakeWatchPorts, ReachTheApplicationsClockAndEngineSlot) {
  auto stub = stub::open_stub_engine();
  auto shell = platform::headless::HeadlessShell::create();
  const platform::AppHandle app = shell;
  auto clock = std::make_shared<InstantClock>();
  // Registered under the interface type and before the ports are made, so that they can find it.
  shell->state().manage<platform::Clock>(clock);

  auto ports = wake_watch_ports(app);
  // The same ports are asked again after each change below, which shows that they look up the
  // application's state at each call.
  EXPECT_EQ(ports.engine_to_rewarm(), nullptr);  // no Pilot yet

  auto [capture, ignored] = make_channel<CaptureCommand>();
  auto pilot = std::make_shared<Pilot>(std::move(capture));
  shell->state().manage(pilot);
  EXPECT_EQ(ports.engine_to_rewarm(), nullptr);  // nothing loaded
  auto engine = std::make_shared<LoadedEngine>(std::vector<std::string>{}, "/m.gguf", "CPU",
                                               stub::make_session(stub.library));
  **pilot->engine.lock() = engine;
  EXPECT_EQ(ports.engine_to_rewarm(), engine);
  pilot->model_loading = 1;
  // A load in progress hides even an engine that is already in the slot.
  EXPECT_EQ(ports.engine_to_rewarm(), nullptr);
  pilot->model_loading = 0;

  std::int64_t wall = 17'000'000'000'000'000;
  // Only the wall clock and the log are replaced, before the ports are moved into the watcher. The
  // sleeping clock and the engine lookup remain those of the application.
  ports.wall_clock = [&wall] { return wall; };
  std::vector<std::string> log;
  ports.log = [&log](std::string_view line) { log.emplace_back(line); };
  WakeWatcher watcher(std::move(ports));
  wall += 90 * kSecond;
  watcher.watch_once();
  // The sleep was noted by the clock registered with the shell, so the ports did reach it.
  EXPECT_EQ(clock->sleeps, std::vector<platform::Clock::Duration>{std::chrono::seconds(10)});
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], "[engine] awake after 90s; re-warming");
  std::lock_guard lock(stub.control->mutex);
  EXPECT_EQ(stub.control->runs.size(), 4u);
}

}  // namespace
}  // namespace wordwhirl
