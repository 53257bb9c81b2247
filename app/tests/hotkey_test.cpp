// The hotkey: the hold and toggle state table (with the mode switched in the
// middle of a recording, repeats and stray releases), what a start does,
// the error exit of a dictation, registering another key, and the
// hold-key list.

#include <chrono>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "capture/capture_stream.h"
#include "dispatch_app_fixture.h"
#include "main/hotkey.h"
#include "main/hud_bar.h"

namespace wordwhirl {
namespace {

using platform::FunctionKey;
using platform::KeyState;
using testing::AppFixture;

// The two mode steps rewrite the settings file instead of calling the handler, so a row can change
// the mode between a press and its release. Wait100ms moves the virtual clock, which makes the
// held times exact numbers.
enum class Step { Press, Release, HoldMode, ToggleMode, Wait100ms };

// One row of the state table. The steps run in order, and the expected values are compared once,
// after the last step.
struct TableCase {
  const char* name;
  std::vector<Step> steps;
  int starts;                          // recordings begun
  // A recording that is still running at the end has no entry here.
  // ToggleRepeatWhileHeldIsIgnored, for example, expects one start and an empty list.
  std::vector<std::uint64_t> held_ms;  // one per dictation worker, in order
  bool recording_after;
  // Independent of recording_after: in toggle mode the recording goes on with the key up, so a row
  // can expect true there and false here.
  bool key_down_after;
};

class HotkeyTable : public AppFixture, public ::testing::WithParamInterface<TableCase> {
 protected:
  // Presses and releases enter through shortcut_handler with a key and a state, while the Hotkey
  // tests further down call on_hotkey_pressed and on_hotkey_released directly.
  void run(Step step) {
    switch (step) {
      case Step::Press:
        shortcut_handler(shell, {FunctionKey::F9, KeyState::Pressed});
        break;
      case Step::Release:
        shortcut_handler(shell, {FunctionKey::F9, KeyState::Released});
        break;
      case Step::HoldMode:
        // The new mode exists only on disk after this. The rows that switch in mid-recording pass
        // only if the setting is read again at a later key event and not kept from the start.
        settings.write_config(R"({"toggle_mode": false})");
        break;
      case Step::ToggleMode:
        settings.write_config(R"({"toggle_mode": true})");
        break;
      case Step::Wait100ms:
        clock->advance(std::chrono::milliseconds(100));
        break;
    }
  }
};

TEST_P(HotkeyTable, FollowsTheStateTable) {
  const auto& c = GetParam();
  for (Step step : c.steps) run(step);
  EXPECT_EQ(static_cast<int>(shell->events_named("hold-started").size()), c.starts);
  std::vector<std::uint64_t> held;
  for (const auto& order : record().dictations) held.push_back(order.held_ms);
  // Comparing whole lists checks the number of workers, their order and their held times at once.
  // A second worker for the same recording would fail here.
  EXPECT_EQ(held, c.held_ms);
  // One guard serves both checks, so they describe the same moment. It stays locked until the test
  // body ends.
  auto hold = pilot().hold.lock_even_if_poisoned();
  EXPECT_EQ(hold->started_at.has_value(), c.recording_after);
  EXPECT_EQ(hold->key_down, c.key_down_after);
}

using S = Step;
// ToggleSecondPressStops presses at 0 ms, releases at 100 ms without effect and presses again at
// 200 ms, so the worker gets 200. HoldTwoDictations waits only in its first hold, which gives 100
// and then 0. After a switch from toggle to hold in mid-recording, the next press neither starts
// nor stops anything but marks the key as down; the release after it stops the recording. After a
// switch from hold to toggle, the release is passed over and the next press stops.
INSTANTIATE_TEST_SUITE_P(
    Modes, HotkeyTable,
    ::testing::Values(
        TableCase{"HoldRepeatsChangeNothing",
                  {S::HoldMode, S::Press, S::Press, S::Press, S::Wait100ms, S::Release},
                  1,
                  {100},
                  false,
                  false},
        TableCase{"HoldQuickTapStillStartsAWorker",
                  {S::HoldMode, S::Press, S::Release},
                  1,
                  {0},
                  false,
                  false},
        TableCase{"HoldTwoDictations",
                  {S::HoldMode, S::Press, S::Wait100ms, S::Release, S::Press, S::Release},
                  2,
                  {100, 0},
                  false,
                  false},
        TableCase{
            "ToggleSecondPressStops",
            {S::ToggleMode, S::Press, S::Wait100ms, S::Release, S::Wait100ms, S::Press, S::Release},
            1,
            {200},
            false,
            false},
        TableCase{"ToggleRepeatWhileHeldIsIgnored",
                  {S::ToggleMode, S::Press, S::Press, S::Release},
                  1,
                  {},
                  true,
                  false},
        TableCase{"ToggleSwitchedToHoldMidRecording",
                  {S::ToggleMode, S::Press, S::Release, S::HoldMode, S::Wait100ms, S::Press},
                  1,
                  {},
                  true,
                  true},
        TableCase{
            "ToggleSwitchedToHoldStopsAtTheNextRelease",
            {S::ToggleMode, S::Press, S::Release, S::HoldMode, S::Wait100ms, S::Press, S::Release},
            1,
            {100},
            false,
            false},
        TableCase{"HoldSwitchedToToggleWhileHeld",
                  {S::HoldMode, S::Press, S::ToggleMode, S::Release},
                  1,
                  {},
                  true,
                  false},
        TableCase{
            "HoldSwitchedToToggleStopsAtTheNextPress",
            {S::HoldMode, S::Press, S::ToggleMode, S::Release, S::Wait100ms, S::Press, S::Release},
            1,
            {100},
            false,
            false},
        TableCase{
            "StrayReleasesAreIgnored", {S::HoldMode, S::Release, S::Release}, 0, {}, false, false},
        TableCase{"StrayReleaseInToggleMode", {S::ToggleMode, S::Release}, 0, {}, false, false}),
    [](const ::testing::TestParamInfo<TableCase>& table_case) {
      // GoogleTest makes this part of the test's name, so the row names must be unique and hold
      // only letters, digits and underscores.
      return std::string(table_case.param.name);
    });

class Hotkey : public AppFixture {};

TEST_F(Hotkey, AStartRemembersTheForegroundProgramAndAnnouncesTheRecording) {
  auto& desktop = shell->headless_desktop();
  desktop.set_foreground_process(42);
  desktop.set_process_image(42, "/usr/share/code/Code");
  on_hotkey_pressed(shell);
  // The stored name is the last part of the image path in lower case: /usr/share/code/Code becomes
  // code.
  EXPECT_EQ(*pilot().last_foreground_exe.lock_even_if_poisoned(), "code");
  EXPECT_EQ(phases(), std::vector<std::string>{"recording"});
  auto started = shell->events_named("hold-started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].payload, R"({"at_ms":0})");
  // No window is named, unlike the bar-phase events, which are addressed to the window called bar.
  EXPECT_FALSE(started[0].window.has_value());
}

TEST_F(Hotkey, TheOwnWindowInFrontKeepsThePreviousProgram) {
  *pilot().last_foreground_exe.lock_even_if_poisoned() = "slack";
  auto& desktop = shell->headless_desktop();
  // Reporting the app's own process as the foreground one must leave the stored name alone;
  // otherwise a press made from its own window would replace slack.
  desktop.set_foreground_process(desktop.own_process_id());
  on_hotkey_pressed(shell);
  EXPECT_EQ(*pilot().last_foreground_exe.lock_even_if_poisoned(), "slack");
}

TEST_F(Hotkey, TheStartCueFollowsSoundCuesWithTrueAsDefault) {
  struct Case {
    const char* file;
    bool enabled;
  };
  // Just a real false turns the cue off. The string "no" has the wrong type and the last file does
  // not parse, so both give the default, true.
  const Case cases[] = {{"{}", true},
                        {R"({"sound_cues": false})", false},
                        {R"({"sound_cues": "no"})", true},
                        {"not json", true}};
  for (const auto& c : cases) {
    settings.write_config(c.file);
    on_hotkey_pressed(shell);
    // The release ends this round's recording, so that the press of the next round starts a new
    // one and adds a cue of its own.
    on_hotkey_released(shell);
    // Calling back() on an empty list is undefined, so the test stops here if no cue was recorded.
    ASSERT_FALSE(record().start_cues.empty());
    EXPECT_EQ(record().start_cues.back(), c.enabled) << c.file;
  }
}

TEST_F(Hotkey, TheWorkerGetsTheMethodInForceAtTheStop) {
  on_hotkey_pressed(shell);
  // The method changes between press and release. The worker's order must carry the new one, so it
  // has to be read at the stop and not stored at the start.
  ASSERT_TRUE(set_insert_method(pilot(), InsertMethod::ClipboardOnly).ok());
  on_hotkey_released(shell);
  ASSERT_EQ(record().dictations.size(), 1u);
  EXPECT_EQ(record().dictations[0].method, InsertMethod::ClipboardOnly);
}

TEST_F(Hotkey, APoisonedHoldLockIgnoresEveryEvent) {
  // A poisoned hold lock turns the press, the release and the stop into no-ops: no event goes out,
  // not even a bar phase, and no worker starts.
  pilot().hold.poison_for_test();
  on_hotkey_pressed(shell);
  on_hotkey_released(shell);
  stop_recording(shell);
  EXPECT_TRUE(shell->events().empty());
  EXPECT_TRUE(record().dictations.empty());
}

TEST_F(Hotkey, APoisonedMethodLockFallsBackToTextTyping) {
  ASSERT_TRUE(set_insert_method(pilot(), InsertMethod::ClipboardPaste).ok());
  on_hotkey_pressed(shell);
  // The poisoning comes after the press, so the recording starts normally and the stop alone meets
  // the poisoned lock. The worker then gets TypistText, although ClipboardPaste had been set.
  pilot().insert_method.poison_for_test();
  on_hotkey_released(shell);
  ASSERT_EQ(record().dictations.size(), 1u);
  EXPECT_EQ(record().dictations[0].method, InsertMethod::TypistText);
  // Setting a method does not fall back as the stop does: it returns the lock's error to the
  // caller.
  EXPECT_EQ(set_insert_method(pilot(), InsertMethod::TypistKeys).error(),
            "poisoned lock: another task failed inside");
}

TEST_F(Hotkey, AMicrophoneThatCannotStartReplacesListeningAtKeyDown) {
  // The capture thread, as it answers a Start without a microphone.
  std::thread capture([commands = take_capture_commands()]() mutable {
    // Blocks until the press sends its command, so the thread can be started before the key goes
    // down.
    auto command = commands.receive();
    // A failing ASSERT inside the lambda leaves just the lambda. The test body still joins the
    // thread and then fails on the missing error phase.
    ASSERT_TRUE(command.has_value());
    ASSERT_TRUE(std::holds_alternative<CaptureStart>(*command));
    capture_bar_ports().start_failed(std::get<CaptureStart>(*command).app, kNoMicrophone);
  });
  on_hotkey_pressed(shell);
  // Joining before the events are read makes sure the answer is among them. The expected order
  // also needs the recording phase to be out before the capture thread can answer, or the error
  // could come first and be overwritten.
  capture.join();
  std::vector<std::string> payloads;
  for (const auto& sent : shell->events_named("bar-phase")) payloads.push_back(sent.payload);
  EXPECT_EQ(payloads,
            (std::vector<std::string>{R"({"phase":"recording"})",
                                      R"({"phase":"error","text":"No microphone found"})"}));
}

TEST_F(Hotkey, FinishWithErrorLogsTheMessageShowsItsLineThenIdleAfterTheDoneDelay) {
  ::testing::internal::CaptureStderr();
  finish_with_error(shell, 640, "mic error: capture thread is gone");
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The log gets the full message behind its [hotkey] tag, while the bar shows a short line made
  // from it.
  EXPECT_NE(log.find("[hotkey] mic error: capture thread is gone\n"), std::string::npos);
  auto bar_events = shell->events_named("bar-phase");
  ASSERT_EQ(bar_events.size(), 1u);
  EXPECT_EQ(bar_events[0].payload, R"({"phase":"error","text":"The microphone failed"})");
  auto ended = shell->events_named("hold-ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].payload, R"({"held_ms":640,"too_short":false,"report":null})");

  // The timer sleeps on another thread. Advancing the clock before that sleep has begun would not
  // count towards it, and the timer would go on waiting.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(clock->sleeps().front(), kDoneIdleDelay);
  clock->advance(kDoneIdleDelay);
  // Three events are the error phase, hold-ended and the idle phase, so the wait ends once idle
  // has been sent.
  ASSERT_TRUE(shell->wait_for_events([](const auto& events) { return events.size() >= 3; }));
  EXPECT_EQ(phases(), (std::vector<std::string>{"error", "idle"}));
  // Let the timer's later hide run out too.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // Eight seconds is the default of hud_idle_hide_s, which applies because this test writes no
  // other value.
  clock->advance(std::chrono::seconds(8));
}

// Starts each test with F9 registered both at the shortcut facility and in the pilot's record. The
// two are set separately and must agree, since a rebind works from the record and acts on the
// facility.
class Rebind : public AppFixture {
 protected:
  Rebind() {
    // EXPECT and not ASSERT, because a fatal assertion returns from its function and cannot be
    // used in a constructor.
    EXPECT_TRUE(shell->headless_shortcut().register_key(FunctionKey::F9).ok());
    *pilot().registered_hotkey.lock_even_if_poisoned() = {FunctionKey::F9, true};
    forget_facility_calls();
  }
  // Returns a copy and releases the lock at once, so a test can call it between steps that take
  // the same lock.
  HotkeyState state() { return *pilot().registered_hotkey.lock_even_if_poisoned(); }
  // Moves a mark to the end of the log and leaves the log itself as it is, so setup calls stay out
  // of the next facility_calls().
  void forget_facility_calls() { calls_before_ = shell->headless_shortcut().log().calls().size(); }
  // The facility's calls since the last forget_facility_calls().
  std::vector<std::string> facility_calls() {
    auto calls = shell->headless_shortcut().log().calls();
    // Needs a log that has not shrunk since the mark was set; a shorter one would make the range
    // invalid.
    return std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(calls_before_),
                                    calls.end());
  }

 private:
  std::size_t calls_before_ = 0;
};

TEST_F(Rebind, AFreeKeyReplacesTheOldOneAndClearsALostKeyUp) {
  // Stands for a key that was down when its registration went away. If the flag stayed set, the
  // first press of the new key would be taken for a repeat and ignored.
  pilot().hold.lock_even_if_poisoned()->key_down = true;
  ASSERT_TRUE(rebind_hotkey(shell, FunctionKey::F12).ok());
  // The old key is given up before the new one is tried, which is why a refusal has to register
  // the old key again.
  EXPECT_EQ(facility_calls(), (std::vector<std::string>{"unregister F9", "register F12"}));
  EXPECT_EQ(state().code, FunctionKey::F12);
  EXPECT_TRUE(state().registered);
  EXPECT_FALSE(pilot().hold.lock_even_if_poisoned()->key_down);
}

TEST_F(Rebind, TheSameRegisteredKeyTouchesNothing) {
  ASSERT_TRUE(rebind_hotkey(shell, FunctionKey::F9).ok());
  EXPECT_TRUE(facility_calls().empty());
}

TEST_F(Rebind, AKeyHeldElsewhereIsRefusedAndTheOldKeyRegisteredAgain) {
  // The given reason comes back in brackets at the end of the error text.
  shell->headless_shortcut().hold_elsewhere(FunctionKey::F12, "grabbed by xbindkeys");
  auto rebound = rebind_hotkey(shell, FunctionKey::F12);
  ASSERT_FALSE(rebound.ok());
  EXPECT_EQ(rebound.error(), "hotkey F12 is in use by another app (grabbed by xbindkeys)");
  EXPECT_EQ(facility_calls(),
            (std::vector<std::string>{"unregister F9", "register F12", "register F9"}));
  EXPECT_EQ(state().code, FunctionKey::F9);
  EXPECT_TRUE(state().registered);
  // Asks the facility as well as the record, since the record alone could claim a registration
  // that was not restored.
  EXPECT_TRUE(shell->headless_shortcut().is_registered(FunctionKey::F9));
}

TEST_F(Rebind, ARefusalWithoutAnOldRegistrationLeavesNoneRegistered) {
  ASSERT_TRUE(shell->headless_shortcut().unregister_key(FunctionKey::F9).ok());
  // The record is changed along with the facility. Left at true, it would make the rebind
  // unregister F9 and try to restore it.
  pilot().registered_hotkey.lock_even_if_poisoned()->registered = false;
  forget_facility_calls();
  shell->headless_shortcut().hold_elsewhere(FunctionKey::F12, "taken");
  ASSERT_FALSE(rebind_hotkey(shell, FunctionKey::F12).ok());
  EXPECT_EQ(facility_calls(), std::vector<std::string>{"register F12"});
  // The record keeps F9 as its code but not as registered, so the refused F12 leaves no trace in
  // it.
  EXPECT_EQ(state().code, FunctionKey::F9);
  EXPECT_FALSE(state().registered);
}

TEST_F(Rebind, APoisonedHotkeyLockIsReported) {
  pilot().registered_hotkey.poison_for_test();
  EXPECT_EQ(rebind_hotkey(shell, FunctionKey::F12).error(),
            "poisoned lock: another task failed inside");
  // The error is returned before the facility is touched, so the registered key stays in force.
  EXPECT_TRUE(facility_calls().empty());
}

TEST(HoldKeys, ParsingKeepsTextsAndSettingKeepsKnownNames) {
  struct Case {
    const char* settings;
    std::vector<std::string> parsed;
    std::vector<std::string> kept;
  };
  // Parsing drops what is not a string, here the 3, and setting then drops names it does not know,
  // here shift. Duplicates survive both steps. A bare string in place of a list counts as no keys.
  const Case cases[] = {
      {R"({"hold_keys": ["fn", "shift", 3]})", {"fn", "shift"}, {"fn"}},
      {R"({"hold_keys": ["right_command", "fn", "fn"]})",
       {"right_command", "fn", "fn"},
       {"right_command", "fn", "fn"}},
      {R"({"hold_keys": "fn"})", {}, {}},
      {"{}", {}, {}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_hold_keys(json_parse(c.settings).value());
    EXPECT_EQ(parsed, c.parsed) << c.settings;
    // The set list replaces the previous one: after right_command, fn, fn, the next row leaves it
    // empty again.
    set_hold_keys(parsed);
    EXPECT_EQ(current_hold_keys(), c.kept) << c.settings;
  }
}

}  // namespace
}  // namespace wordwhirl
