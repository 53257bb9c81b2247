// The setup routine: the hotkey from the settings, the registration
// failure path, the background threads it starts, and where the bar goes.

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch_app_fixture.h"
#include "main/app_hooks.h"
#include "main/hotkey.h"
#include "main/hud_bar.h"
#include "main/setup_routine.h"

namespace wordwhirl {
namespace {

using platform::FunctionKey;
using testing::AppFixture;

// Runs app_setup() on a headless shell and checks what it leaves behind: the registered hotkey,
// the text on standard error, the phases sent to the bar, message boxes and the bar's position.
// The fixture tests first write a settings file or rig the shell, then call run_setup() and look
// at the results; the rigging must come first because the routine starts its work during that
// call. Some of the work goes on in other threads, so several checks wait before they look. The
// placement arithmetic is tested at the end by plain calls without a shell.
class Setup : public AppFixture {
 protected:
  // Runs the setup routine and returns what it wrote to standard error.
  std::string run_setup() {
    ::testing::internal::CaptureStderr();
    app_setup(shell);
    return ::testing::internal::GetCapturedStderr();
  }
  // Returns a copy and lets go of the lock at once, so a test can look at the state between two
  // runs without blocking the routine.
  HotkeyState hotkey() { return *pilot().registered_hotkey.lock_even_if_poisoned(); }
  // The bar is idle: the zero-delay idle timer has run and waits to hide
  // the bar, and no other phase was sent.
  void expect_idle_bar() {
    // The phases are read after the timer has gone to sleep on the clock; reading them earlier
    // would race with it.
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    const auto sent = phases();
    // With no phases at all the loop below would check nothing and pass.
    ASSERT_FALSE(sent.empty());
    for (const auto& phase : sent) EXPECT_EQ(phase, "idle");
  }
};

TEST_F(Setup, TheHotkeySettingIsTrimmedAnyCaseOrFallsBackToF9) {
  struct Case {
    const char* file;
    FunctionKey key;
    const char* log;  // the fall-back line, or "" when there is none
  };
  // Text that names no key falls back to F9 with a log line. A number or a missing entry also
  // gives F9, but without the line.
  const Case cases[] = {
      {R"({"hotkey": "F9"})", FunctionKey::F9, ""},
      {R"({"hotkey": " f12 "})", FunctionKey::F12, ""},
      {R"({"hotkey": "f25"})", FunctionKey::F9,
       "[hotkey] config hotkey \"f25\" is not f1..f24; using F9\n"},
      {R"({"hotkey": "F 9"})", FunctionKey::F9,
       "[hotkey] config hotkey \"F 9\" is not f1..f24; using F9\n"},
      {R"({"hotkey": ""})", FunctionKey::F9,
       "[hotkey] config hotkey \"\" is not f1..f24; using F9\n"},
      {R"({"hotkey": 9})", FunctionKey::F9, ""},
      {"{}", FunctionKey::F9, ""},
  };
  // The routine runs again on the same shell in each pass, so the key registered by the pass
  // before is given back first; F9 comes up several times in a row.
  for (const auto& c : cases) {
    (void)shell->headless_shortcut().unregister_key(hotkey().code);
    settings.write_config(c.file);
    const std::string log = run_setup();
    EXPECT_EQ(hotkey().code, c.key) << c.file;
    EXPECT_TRUE(hotkey().registered) << c.file;
    const bool has_fallback_line = log.find("is not f1..f24") != std::string::npos;
    // The line must be there exactly when the case names one; the check below then compares its
    // full text, with the setting quoted untrimmed.
    EXPECT_EQ(has_fallback_line, *c.log != '\0') << log;
    if (*c.log) {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
  }
}

TEST_F(Setup, LogsTheKeyAndModeThenStartsTheBackgroundWork) {
  // Both values are partly wrong: "yes" is not a boolean and is read as false, and "shift" is
  // dropped from the hold keys while "fn" is kept.
  settings.write_config(R"({"toggle_mode": "yes", "hold_keys": ["fn", "shift"]})");
  const std::string log = run_setup();
  EXPECT_NE(log.find("[hotkey] F9, toggle_mode=false\n"), std::string::npos);
  EXPECT_NE(log.find("[modkey] modifier hold keys are macOS only for now\n"), std::string::npos);
  EXPECT_EQ(current_hold_keys(), std::vector<std::string>{"fn"});
  EXPECT_TRUE(shell->headless_shortcut().is_registered(FunctionKey::F9));
  const auto work = record();
  EXPECT_EQ(work.bootstraps, 1);
  EXPECT_EQ(work.wake_watchers, 1);
  EXPECT_EQ(work.stats_imports, 1);
  // The names are in the order of the starts. The wake watcher is the second, which the next test
  // relies on to make just that one fail.
  EXPECT_EQ(work.thread_names, (std::vector<std::string>{"", "brindle-wake", ""}));
  expect_idle_bar();
  EXPECT_TRUE(shell->headless_desktop().message_boxes().empty());
}

TEST_F(Setup, AWakeWatcherThatCannotStartIsLoggedAndSetupGoesOn) {
  // Only the second thread, the wake watcher, fails to start.
  auto work = background_work(shell);
  // Kept so that the other starts still go through the real function, and to put it back at the
  // end.
  auto real_spawn = work->spawn;
  int starts = 0;
  work->spawn = [&](const std::string& name, std::function<void()> body) -> Outcome {
    // The first start makes the count 1 and passes through, the second makes it 2 and fails, and
    // later ones pass again.
    if (++starts == 2) return fail("Resource temporarily unavailable");
    return real_spawn(name, std::move(body));
  };
  const std::string log = run_setup();
  EXPECT_NE(log.find("[engine] wake watcher did not start: Resource temporarily unavailable\n"),
            std::string::npos);
  expect_idle_bar();
  // The replacement refers to local variables of this test, so it must not stay installed in the
  // shell after they are gone.
  work->spawn = real_spawn;
}

TEST_F(Setup, AHotkeyHeldElsewhereShowsTheErrorTheBoxAndCommandsStillAnswer) {
  shell->headless_shortcut().hold_elsewhere(
      FunctionKey::F9, "BadAccess (attempt to access private resource denied)");
  const std::string log = run_setup();
  // The same sentence goes to the log and to the message box; the system's reason in parentheses
  // is in the log alone.
  const std::string message =
      "F9 is in use by another app, probably another Wordwhirl or an older Brindle. Dictation is "
      "off until it is free; close the other one and restart Wordwhirl, or pick another key in "
      "Settings.";
  EXPECT_NE(
      log.find(
          "[hotkey] register F9 failed (BadAccess (attempt to access private resource denied)): " +
          message + "\n"),
      std::string::npos)
      << log;
  EXPECT_FALSE(hotkey().registered);
  // The state keeps the wanted key although it is not registered, so the code alone does not say
  // whether the hotkey works.
  EXPECT_EQ(hotkey().code, FunctionKey::F9);
  auto bar_events = shell->events_named("bar-phase");
  ASSERT_FALSE(bar_events.empty());
  // The bar gets a short text, not the full message of the box.
  EXPECT_EQ(bar_events.back().payload, R"({"phase":"error","text":"F9 is in use by another app"})");
  auto boxes = shell->headless_desktop().message_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Wordwhirl");
  EXPECT_EQ(boxes[0].text, message);
  // A failed registration does not end the routine early in a way that leaves commands unanswered.
  auto status = invoke("engine_status");
  EXPECT_TRUE(status.ok);
  EXPECT_EQ(status.body, R"({"hasEngine":false,"gpuCompiled":true})");
}

TEST_F(Setup, AnotherKeyThatWorksTakesTheTakenKeysErrorOffTheBar) {
  shell->headless_shortcut().hold_elsewhere(FunctionKey::F9, "BadAccess");
  // F12 is held as well, so the first change of key fails too, and F11 is left as one that works.
  shell->headless_shortcut().hold_elsewhere(FunctionKey::F12, "BadAccess");
  run_setup();
  ASSERT_EQ(phases().back(), "error");
  EXPECT_FALSE(invoke("config_set", R"({"patch": {"hotkey": "f12"}})").ok);
  // That no event comes can be seen only by waiting a little; an immediate look could miss a late
  // change to idle.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(phases().back(), "error") << "a key that is taken too mends nothing";

  ASSERT_TRUE(invoke("config_set", R"({"patch": {"hotkey": "f11"}})").ok);
  // The phase may arrive after the command has returned. The search runs from the newest event
  // back and lets the latest bar phase decide, so an earlier idle phase cannot satisfy it.
  ASSERT_TRUE(shell->wait_for_events([](const auto& events) {
    for (auto sent = events.rbegin(); sent != events.rend(); ++sent) {
      if (sent->name == "bar-phase") return sent->payload == R"({"phase":"idle"})";
    }
    return false;
  })) << ::testing::PrintToString(phases());
  EXPECT_TRUE(bar->visible());
  // The remembered error is cleared together with the one on the bar.
  EXPECT_FALSE(hotkey().taken_phase.has_value());
}

TEST_F(Setup, ABootstrapThatFailsAtOnceLeavesItsErrorOnTheBar) {
  // Offline and without a model, the download fails within a millisecond,
  // while the setup routine still runs.
  background_work(shell)->model_bootstrap = [](platform::AppHandle app) {
    (void)emit_bar_phase(app, BarPhase::Error, "Couldn't download the speech model.");
  };
  run_setup();
  // Looks once right after the routine and again 200 ms later, when the idle timer has had time to
  // run and could have replaced the error.
  for (int look = 0; look < 2; ++look) {
    ASSERT_FALSE(phases().empty());
    EXPECT_EQ(phases().back(), "error") << ::testing::PrintToString(phases());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the idle timer's turn
  }
  EXPECT_TRUE(bar->visible());
}

TEST_F(Setup, TheBarIsPlacedAndLetsTheMouseThrough) {
  bar->set_monitor(platform::Monitor{{0, 0}, {1920, 1040}, 1.0});
  bar->set_outer_size({280, 44});
  run_setup();
  // Centred: (1920 - 280) / 2 = 820.
  EXPECT_EQ(bar->position().x, 820);
  // The margin is 72 at scale 1, and the bar's height of 44 is taken off as well because the
  // position is that of its top edge.
  EXPECT_EQ(bar->position().y, 1040 - 72 - 44);
  EXPECT_TRUE(bar->ignores_cursor());
}

TEST_F(Setup, ABarWithoutMonitorOrSizeStaysWhereItIs) {
  struct Case {
    const char* name;
    std::function<void(platform::headless::HeadlessWindow&)> arrange;
  };
  const Case cases[] = {
      {"no monitor", [](auto& window) { window.set_monitor(std::nullopt); }},
      {"monitor fails", [](auto& window) { window.fail("current_monitor", "gone"); }},
      {"size fails",
       [](auto& window) {
         window.set_monitor(platform::Monitor{{0, 0}, {800, 600}, 1.0});
         window.fail("outer_size", "gone");
       }},
  };
  for (const auto& c : cases) {
    // Each case has its own shell and bar, so a failure arranged for one cannot affect the next,
    // and the log holds no calls from setup.
    auto shell_with_bar = platform::headless::HeadlessShell::create();
    auto added = shell_with_bar->add_window("bar", false);
    c.arrange(*added);
    place_bar(shell_with_bar);
    const auto calls = added->log().calls();
    for (const auto& call : calls) {
      // Entries are matched by their start. Without a usable position the bar is not moved, and
      // the setting that lets the mouse through is not touched either.
      EXPECT_EQ(call.rfind("set_position", 0), std::string::npos) << c.name;
      EXPECT_EQ(call.rfind("set_ignore_cursor_events", 0), std::string::npos) << c.name;
    }
  }
}

TEST(BarPlacement, CentresTheBarAboveTheWorkAreasBottomEdge) {
  struct Case {
    const char* name;
    // Corner and size of the work area in physical pixels, then the scale.
    platform::Monitor monitor;
    platform::PhysicalSize bar;
    platform::PhysicalPosition expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // x is the left edge plus half the spare width, y the bottom edge less margin and height. At
  // scale 1.5 that is (2880 - 420) / 2 = 1230 and 1560 - 108 - 66 = 1386. An odd remainder rounds
  // down: (1000 - 201) / 2 gives 399. Where the bar does not fit, the result stops at the left or
  // top edge: (200 - 280) / 2 = -40 becomes 0, so x is 50. A scale that is not a number gives
  // margin 0 and y = 600 - 44 = 556.
  const Case cases[] = {
      {"scale 1", {{0, 0}, {1920, 1040}, 1.0}, {280, 44}, {820, 924}},
      // margin 108: lower edge 108 and top edge 174 above the bottom.
      {"scale 1.5", {{0, 0}, {2880, 1560}, 1.5}, {420, 66}, {1230, 1560 - 174}},
      {"work area offset by a panel",
       {{100, 30}, {1000, 700}, 1.0},
       {201, 40},
       {100 + 399, 30 + 588}},
      {"narrower than the bar", {{50, 0}, {200, 600}, 1.0}, {280, 44}, {50, 484}},
      {"lower than the bar and margin", {{0, 10}, {800, 80}, 1.0}, {280, 44}, {260, 10}},
      {"scale not a number", {{0, 0}, {800, 600}, nan}, {280, 44}, {260, 556}},
      {"fractional margin truncates", {{0, 0}, {800, 600}, 1.25}, {280, 44}, {260, 466}},
  };
  for (const auto& c : cases) {
    const auto placed = bar_position(c.monitor, c.bar);
    EXPECT_EQ(placed.x, c.expected.x) << c.name;
    EXPECT_EQ(placed.y, c.expected.y) << c.name;
  }
}

TEST(BarPlacement, TheMarginSaturates) {
  // 72 times such a scale does not fit in 32 bits, and converting it directly would be undefined,
  // so the result stops at the limits; a scale that is not a number gives 0.
  EXPECT_EQ(bar_margin(1e300), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(bar_margin(-1e300), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(bar_margin(std::nan("")), 0);
  EXPECT_EQ(bar_margin(2.0), 144);
}

}  // namespace
}  // namespace wordwhirl
