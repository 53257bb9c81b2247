// The real program on a private X server and PulseAudio, with its own
// config and home folders, and every outside address (the update check, the
// model download) on a loopback port where nothing answers.
//
// One whole dictation: a tiny forced-output Parakeet model, F9 held through
// XTest while espeak-ng speaks into the virtual microphone. The text must
// arrive in a focused window and be kept in history.jsonl and stats.json; a
// tap shorter than 120 ms must leave no record.
//
// A second start while the first runs: it brings the first one's main
// window to the front and ends, with no window, model load or hotkey of its
// own.
//
// A first start without a model: the bar must show the failure once its
// page has loaded, not the ready idle dot. A build that names no digest for
// the default file asks for it and fetches nothing; one that names a digest
// tries the download, which fails offline.
//
// Without a microphone: the key press must show the error on the bar at
// once, not "Listening".

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "download/model_files.h"
#include "program_run.h"

// X11 last: its macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "../desktop/capture_sound_server.h"
#include "../desktop/insert_target_window.h"
#include "../desktop/xvfb_display.h"
#include "bar_picture.h"
#include "fake_keyboard.h"
#include "screen_window.h"

namespace {

using namespace e2e_test;

constexpr const char* kCleanText = "Hello world.";
const fs::path kShots = fs::current_path() / "smoke-screenshots";
// The bar's dots in the dark scheme of the default theme.
constexpr std::uint32_t kErrorDot = 0xD64545;
constexpr std::uint32_t kRecordingDot = 0xE07A5F;
// Long enough for the pill to grow to its text before a picture is taken.
constexpr auto kPillGrows = 400ms;

// The servers the program needs, and its folders.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop_test::test_display().ready) << desktop_test::test_display().error;
    ASSERT_TRUE(desktop_test::test_sound_server().ready) << desktop_test::test_sound_server().error;
    ASSERT_FALSE(folders.root.path().empty()) << "cannot create a temp folder";
    // A window the program makes and drops while the test looks at the
    // screen's windows is no failure (Xlib would end the test).
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  const std::string& runtime_dir() const { return desktop_test::test_sound_server().runtime_dir; }

  ProgramFolders folders;
};

TEST_F(EndToEnd, HeldHotkeyDictatesIntoTheFocusedWindowAndATapRecordsNothing) {
  // Cues off: the null sink's monitor is the microphone, so a cue would
  // be recorded along with the speech.
  prepare(folders, R"({"device": "cpu", "sound_cues": false, "hud": true, "onboarded": true})");
  ASSERT_EQ(run_bounded({"espeak-ng", "-w", folders.speech().string(),
                         "hello world, this is a dictation test"},
                        30s),
            0)
      << "espeak-ng is missing (Debian package espeak-ng) or could not write the speech";

  desktop_test::TargetWindow target;
  ASSERT_TRUE(target.ready()) << "cannot open the target window";
  FakeKeyboard keyboard;
  ASSERT_TRUE(keyboard.ready()) << "the X server has no XTest extension";
  const Window target_window = keyboard.focused();

  // Started without a wait policy of its own, so the one it runs with is
  // the program's choice.
  std::vector<std::string> environment = program_environment(folders, runtime_dir());
  std::erase_if(environment,
                [](const std::string& entry) { return entry.starts_with("OMP_WAIT_POLICY="); });
  ProgramRun program({WORDWHIRL_PROGRAM}, folders.log(), environment);
  ASSERT_TRUE(program.started()) << "cannot start " << WORDWHIRL_PROGRAM;
  const bool loaded =
      wait_until(60s, [&] { return engine_ready(program.log()) || !program.running(); });
  ASSERT_TRUE(loaded && program.running()) << "the model was not loaded within 60 s:\n"
                                           << program.log();
  ASSERT_NE(program.log().find(wordwhirl::kDefaultModelFile), std::string::npos) << program.log();
  // The compute threads wait without spinning (the program started itself
  // again with the policy set).
  const std::string environ_text = read_file("/proc/" + std::to_string(program.pid()) + "/environ");
  EXPECT_NE(environ_text.find(std::string("OMP_WAIT_POLICY=PASSIVE") + '\0'), std::string::npos);
  // ... and kept its name, as ps and `pgrep -x wordwhirl` see it.
  EXPECT_EQ(read_file("/proc/" + std::to_string(program.pid()) + "/comm"), "wordwhirl\n");

  keyboard.focus(target_window);
  keyboard.f9(true);
  ASSERT_TRUE(wait_until(10s, [&] { return recordings_started(program.log()) == 1; }))
      << "the key press started no recording:\n"
      << program.log();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(run_bounded({"paplay", "--device=vspk", folders.speech().string()}, 30s), 0)
      << "paplay failed";
  std::this_thread::sleep_for(200ms);
  keyboard.f9(false);

  EXPECT_EQ(target.wait_for(kCleanText), kCleanText) << program.log();
  ASSERT_TRUE(
      wait_until(10s, [&] { return !non_empty_lines(read_file(folders.history())).empty(); }))
      << "no history record:\n"
      << program.log();
  const auto records = non_empty_lines(read_file(folders.history()));
  ASSERT_EQ(records.size(), 1u) << read_file(folders.history());
  const auto record = nlohmann::json::parse(records[0], nullptr, false);
  ASSERT_TRUE(record.is_object()) << records[0];
  EXPECT_EQ(record.value("text", ""), kCleanText) << records[0];
  ASSERT_TRUE(wait_until(10s, [&] { return fs::exists(folders.stats()); })) << "no stats.json";
  const auto stats = nlohmann::json::parse(read_file(folders.stats()), nullptr, false);
  ASSERT_TRUE(stats.is_object()) << read_file(folders.stats());
  EXPECT_EQ(stats.value("dictations", 0), 1) << stats.dump();

  // A tap: the key comes up well under 120 ms after it went down.
  keyboard.focus(target_window);
  keyboard.f9(true);
  std::this_thread::sleep_for(30ms);
  keyboard.f9(false);
  EXPECT_TRUE(wait_until(10s, [&] { return recordings_started(program.log()) == 2; }))
      << "the tap never reached the program:\n"
      << program.log();
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(program.running()) << program.log();
  EXPECT_EQ(non_empty_lines(read_file(folders.history())).size(), 1u)
      << read_file(folders.history());
  EXPECT_EQ(target.text(), kCleanText);

  program.stop();
}

TEST_F(EndToEnd, AFirstStartWithoutAModelShowsTheFailureOnTheBar) {
  make_folders(folders);
  write_file(folders.config(), R"({"sound_cues": false, "onboarded": true})");
  const bool names_a_digest =
      std::string_view(WORDWHIRL_MODEL_SHA256).find_first_not_of('0') != std::string_view::npos;
  const std::string failure =
      names_a_digest ? "could not reach the model download"
                     : "[engine] this build names no digest for the speech model, so it is not "
                       "downloaded; place " +
                           std::string(wordwhirl::kDefaultModelFile) + " in " +
                           (folders.home() / ".local/share/Wordwhirl/models").string();
  ProgramRun program({WORDWHIRL_PROGRAM}, folders.log(),
                     program_environment(folders, runtime_dir()));
  ASSERT_TRUE(program.started()) << "cannot start " << WORDWHIRL_PROGRAM;
  ASSERT_TRUE(wait_until(
      30s, [&] { return program.log().find(failure) != std::string::npos || !program.running(); }))
      << "no failure \"" << failure << "\":\n"
      << program.log();
  ASSERT_TRUE(program.running()) << program.log();
  EXPECT_EQ(program.log().find("[download] fetching") != std::string::npos, names_a_digest)
      << program.log();

  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  const bool shown = wait_until(15s, [&] { return bar_pixels(x).shows(kErrorDot); });
  EXPECT_TRUE(shown) << "the bar still shows the idle dot after the failure:\n" << program.log();
  std::this_thread::sleep_for(kPillGrows);
  EXPECT_TRUE(write_bar_png(bar_pixels(x), kShots / "bar-model-missing.png"));
  XCloseDisplay(x);
  program.stop();
}

TEST_F(EndToEnd, WithoutAMicrophoneTheKeyDownShowsTheErrorNotListening) {
  prepare(folders, R"({"device": "cpu", "sound_cues": false, "onboarded": true})");
  std::vector<std::string> environment = program_environment(folders, runtime_dir());
  // No sound server answers there, so no microphone is found.
  std::erase_if(environment,
                [](const std::string& entry) { return entry.starts_with("PULSE_SERVER="); });
  environment.push_back("PULSE_SERVER=unix:" + (fs::path(folders.root.path()) / "none").string());
  ProgramRun program({WORDWHIRL_PROGRAM}, folders.log(), environment);
  ASSERT_TRUE(program.started()) << "cannot start " << WORDWHIRL_PROGRAM;
  ASSERT_TRUE(wait_until(30s, [&] {
    return program.log().find("[capture] mic not ready: no microphone found") !=
               std::string::npos ||
           !program.running();
  })) << program.log();
  ASSERT_TRUE(program.running()) << program.log();

  FakeKeyboard keyboard;
  ASSERT_TRUE(keyboard.ready()) << "the X server has no XTest extension";
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  keyboard.f9(true);
  ASSERT_TRUE(wait_until(10s,
                         [&] {
                           return program.log().find("[capture] mic error: no microphone found") !=
                                  std::string::npos;
                         }))
      << "the key press asked for no recording:\n"
      << program.log();
  // While the key is still down the bar shows the error's dot, not the
  // recording's dot and level bars.
  const bool error_shown = wait_until(10s, [&] {
    const BarPixels bar = bar_pixels(x);
    return bar.shows(kErrorDot) && !bar.shows(kRecordingDot);
  });
  EXPECT_TRUE(error_shown) << "the bar does not show the error while the key is down:\n"
                           << program.log();
  std::this_thread::sleep_for(kPillGrows);
  EXPECT_TRUE(write_bar_png(bar_pixels(x), kShots / "bar-no-microphone.png"));
  keyboard.f9(false);
  EXPECT_TRUE(wait_until(10s, [&] {
    return program.log().find("[hotkey] mic error: no microphone found") != std::string::npos;
  })) << program.log();
  XCloseDisplay(x);
  EXPECT_TRUE(program.running()) << program.log();
  program.stop();
}

// Where `window` stands among the screen's top-level windows, counted from
// the bottom; -1 when it is not one of them.
int stacking_place(Display* display, Window window) {
  Window root = None, parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
    return -1;
  int place = -1;
  for (unsigned int i = 0; i < count; ++i) {
    if (children[i] == window) place = static_cast<int>(i);
  }
  if (children != nullptr) XFree(children);
  return place;
}

TEST_F(EndToEnd, ASecondStartBringsTheFirstWindowToTheFrontAndEnds) {
  make_folders(folders);
  write_file(folders.config(), R"({"sound_cues": false, "onboarded": true})");
  const auto environment = program_environment(folders, runtime_dir());
  ProgramRun first({WORDWHIRL_PROGRAM}, folders.log(), environment);
  ASSERT_TRUE(first.started()) << "cannot start " << WORDWHIRL_PROGRAM;
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  std::optional<ScreenWindow> main_window;
  ASSERT_TRUE(wait_until(30s,
                         [&] {
                           main_window = find_viewable_window(x, "Wordwhirl");
                           return main_window.has_value() || !first.running();
                         }) &&
              main_window)
      << first.log();

  // Another window covers it.
  const Window cover = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1280, 800, 0, 0, 0);
  XMapRaised(x, cover);
  XSync(x, False);
  ASSERT_LT(stacking_place(x, main_window->id), stacking_place(x, cover));

  const fs::path second_log = fs::path(folders.root.path()) / "second.log";
  ProgramRun second({WORDWHIRL_PROGRAM}, second_log, environment);
  ASSERT_TRUE(second.started());
  EXPECT_TRUE(wait_until(15s, [&] { return !second.running(); })) << read_file(second_log);
  EXPECT_NE(read_file(second_log)
                .find("[wordwhirl] Wordwhirl is already running: its window "
                      "comes to the front"),
            std::string::npos)
      << read_file(second_log);
  for (const char* own : {"[engine]", "[hotkey]", "[download]", "[capture]"}) {
    EXPECT_EQ(read_file(second_log).find(own), std::string::npos) << read_file(second_log);
  }
  EXPECT_TRUE(wait_until(
      10s, [&] { return stacking_place(x, main_window->id) > stacking_place(x, cover); }))
      << "the first copy's window stayed behind:\n"
      << first.log();
  EXPECT_EQ(viewable_windows(x, "Wordwhirl").size(), 1u);
  EXPECT_TRUE(first.running()) << first.log();
  XDestroyWindow(x, cover);
  XCloseDisplay(x);
  first.stop();
}

}  // namespace
