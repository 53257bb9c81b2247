// One whole dictation through the real program: a private X server and
// PulseAudio, a tiny forced-output Parakeet model, the built wordwhirl with
// its own config and home folders, F9 held through XTest while espeak-ng
// speaks into the virtual microphone. The text must arrive in a focused
// window and be kept in history.jsonl and stats.json; a tap shorter than
// 120 ms must leave no record.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "download/model_files.h"
#include "program_run.h"

// X11 last: its macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "../desktop/capture_sound_server.h"
#include "../desktop/insert_target_window.h"
#include "../desktop/xvfb_display.h"

namespace {

using namespace e2e_test;

constexpr const char* kCleanText = "Hello world.";

std::vector<std::string> non_empty_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Presses and releases keys and gives the focus through XTest, on its own
// connection to the test display.
class FakeKeyboard {
 public:
  FakeKeyboard() : display_(XOpenDisplay(nullptr)) {}
  ~FakeKeyboard() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  FakeKeyboard(const FakeKeyboard&) = delete;
  FakeKeyboard& operator=(const FakeKeyboard&) = delete;

  bool ready() const {
    int event = 0, error = 0, major = 0, minor = 0;
    return display_ != nullptr && XTestQueryExtension(display_, &event, &error, &major, &minor);
  }
  Window focused() const {
    Window window = None;
    int revert = 0;
    XGetInputFocus(display_, &window, &revert);
    return window;
  }
  void focus(Window window) {
    XSetInputFocus(display_, window, RevertToParent, CurrentTime);
    XSync(display_, False);
  }
  void f9(bool down) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, XK_F9), down ? True : False, CurrentTime);
    XSync(display_, False);
  }

 private:
  Display* display_;
};

// How many recordings the program has started, as its log tells.
std::size_t recordings_started(const std::string& log) {
  std::size_t count = 0;
  for (std::size_t at = log.find("[capture] recording at "); at != std::string::npos;
       at = log.find("[capture] recording at ", at + 1)) {
    ++count;
  }
  return count;
}

TEST(EndToEnd, HeldHotkeyDictatesIntoTheFocusedWindowAndATapRecordsNothing) {
  const auto& display = desktop_test::test_display();
  ASSERT_TRUE(display.ready) << display.error;
  const auto& sound = desktop_test::test_sound_server();
  ASSERT_TRUE(sound.ready) << sound.error;

  ProgramFolders folders;
  ASSERT_FALSE(folders.root.path().empty()) << "cannot create a temp folder";
  // Cues off: the null sink's monitor is the microphone, so a cue would
  // be recorded along with the speech.
  prepare(folders, R"({"device": "cpu", "sound_cues": false, "hud": true, "onboarded": true})");
  const fs::path speech = fs::path(folders.root.path()) / "speech.wav";
  ASSERT_EQ(run_bounded({"espeak-ng", "-w", speech.string(), "hello world, this is a dictation test"}, 30s), 0)
      << "espeak-ng is missing (Debian package espeak-ng) or could not write the speech";

  desktop_test::TargetWindow target;
  ASSERT_TRUE(target.ready()) << "cannot open the target window";
  FakeKeyboard keyboard;
  ASSERT_TRUE(keyboard.ready()) << "the X server has no XTest extension";
  const Window target_window = keyboard.focused();

  ProgramRun program({WORDWHIRL_PROGRAM}, folders.log(), program_environment(folders, sound.runtime_dir));
  ASSERT_TRUE(program.started()) << "cannot start " << WORDWHIRL_PROGRAM;
  const bool loaded = wait_until(60s, [&] { return engine_ready(program.log()) || !program.running(); });
  ASSERT_TRUE(loaded && program.running()) << "the model was not loaded within 60 s:\n" << program.log();
  ASSERT_NE(program.log().find(wordwhirl::kDefaultModelFile), std::string::npos) << program.log();

  keyboard.focus(target_window);
  keyboard.f9(true);
  ASSERT_TRUE(wait_until(10s, [&] { return recordings_started(program.log()) == 1; }))
      << "the key press started no recording:\n" << program.log();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(run_bounded({"paplay", "--device=vspk", speech.string()}, 30s), 0) << "paplay failed";
  std::this_thread::sleep_for(200ms);
  keyboard.f9(false);

  EXPECT_EQ(target.wait_for(kCleanText), kCleanText) << program.log();
  ASSERT_TRUE(wait_until(10s, [&] { return !non_empty_lines(read_file(folders.history())).empty(); }))
      << "no history record:\n" << program.log();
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
      << "the tap never reached the program:\n" << program.log();
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(program.running()) << program.log();
  EXPECT_EQ(non_empty_lines(read_file(folders.history())).size(), 1u) << read_file(folders.history());
  EXPECT_EQ(target.text(), kCleanText);

  program.stop();
}

}  // namespace
