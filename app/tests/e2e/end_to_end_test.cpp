// The real program on a private X server and PulseAudio, with its own
// config and home folders, and every outside address (the update check, the
// model download) on a loopback port where nothing answers.
//
// One whole dictation: a tiny forced-output Parakeet model, F9 held through
// XTest while espeak-ng speaks into the virtual microphone. The text must
// arrive in a focused window and be kept in history.jsonl and stats.json; a
// tap shorter than 120 ms must leave no record.
//
// A first start offline without a model: the bar must show the download's
// failure once its page has loaded, not the ready idle dot.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../loopback_http_server.h"
#include "download/model_files.h"
#include "parakeet_fixture.h"

// X11 last: its macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "../desktop/capture_sound_server.h"
#include "../desktop/insert_target_window.h"
#include "../desktop/temp_folder.h"
#include "../desktop/xvfb_display.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kForcedText = "hello world .";
constexpr const char* kCleanText = "Hello world.";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Polls `done` every 50 ms until it holds or `limit` passes.
bool wait_until(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::vector<std::string> non_empty_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Starts `argv` with `environment`, its stdout and stderr going to `output`;
// the process id, or -1 when it could not start.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            const std::string& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (const auto& entry : environment) env.push_back(const_cast<char*>(entry.c_str()));
  env.push_back(nullptr);
  pid_t pid = -1;
  const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

// The test's own environment with `overrides` ("NAME=value") put over it.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('=') + 1);
    bool replaced = false;
    for (const auto& own : overrides) replaced = replaced || own.starts_with(name);
    if (!replaced) environment.push_back(text);
  }
  environment.insert(environment.end(), overrides.begin(), overrides.end());
  return environment;
}

// Ends `pid` with `signal` unless it has ended by itself; reaps it.
void end_process(pid_t pid, int signal) {
  kill(pid, signal);
  if (!wait_until(10s, [&] { return waitpid(pid, nullptr, WNOHANG) == pid; })) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

// Runs a command line to its end with a bounded wait; its exit code, or -1
// when it could not start or ran past `limit` (then it is killed).
int run_bounded(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  const pid_t pid = spawn(argv, environment_with({}), "/dev/null");
  if (pid < 0) return -1;
  int status = 0;
  if (!wait_until(limit, [&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
    end_process(pid, SIGKILL);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The built program with the test's environment plus `overrides`, its
// stdout and stderr going to one log file; stopped with the object.
class ProgramRun {
 public:
  ProgramRun(const fs::path& log_path, const std::vector<std::string>& overrides)
      : log_path_(log_path),
        pid_(spawn({WORDWHIRL_PROGRAM}, environment_with(overrides), log_path.string())) {}
  ~ProgramRun() { stop(); }
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  bool started() const { return pid_ > 0; }
  std::string log() const { return read_file(log_path_); }
  bool running() {
    if (pid_ <= 0) return false;
    if (waitpid(pid_, nullptr, WNOHANG) != pid_) return true;
    pid_ = -1;
    return false;
  }

  // SIGTERM, then SIGKILL when the program has not ended within 10 s.
  void stop() {
    if (!running()) return;
    end_process(pid_, SIGTERM);
    pid_ = -1;
  }

 private:
  fs::path log_path_;
  pid_t pid_ = -1;
};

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
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, XK_F9), down ? True : False,
                      CurrentTime);
    XSync(display_, False);
  }

 private:
  Display* display_;
};

// A folder with everything the program reads and writes: the model, the
// settings, the history beside them, and a home of its own.
struct ProgramFolders {
  desktop_test::TempFolder root;
  fs::path models() const { return fs::path(root.path()) / "models"; }
  fs::path config() const { return fs::path(root.path()) / "config" / "config.json"; }
  fs::path history() const { return config().parent_path() / "history.jsonl"; }
  fs::path stats() const { return config().parent_path() / "stats.json"; }
  fs::path home() const { return fs::path(root.path()) / "home"; }
  fs::path log() const { return fs::path(root.path()) / "wordwhirl.log"; }
  fs::path speech() const { return fs::path(root.path()) / "speech.wav"; }
};

void make_folders(const ProgramFolders& folders) {
  for (const auto& folder :
       {folders.models(), folders.config().parent_path(), folders.home() / ".config",
        folders.home() / ".local/share", folders.home() / ".cache"}) {
    fs::create_directories(folder);
  }
}

void prepare(const ProgramFolders& folders) {
  make_folders(folders);
  parakeet_fixture::Options options;
  options.forced_text = kForcedText;
  parakeet_fixture::write_parakeet_fixture(
      (folders.models() / wordwhirl::kDefaultModelFile).string(), options);
  // Cues off: the null sink's monitor is the microphone, so a cue would
  // be recorded along with the speech.
  write_file(folders.config(),
             R"({"device": "cpu", "sound_cues": false, "hud": true, "onboarded": true})");
}

std::vector<std::string> program_environment(const ProgramFolders& folders,
                                             const std::string& runtime_dir) {
  const std::string home = folders.home().string();
  const std::string nowhere =
      "http://127.0.0.1:" + std::to_string(wordwhirl::testing::closed_loopback_port());
  return {
      "WORDWHIRL_UPDATE_URL=" + nowhere + "/latest.json",
      "WORDWHIRL_MODEL_URL=" + nowhere + "/parakeet.gguf",
      "BRINDLE_MODEL_DIR=" + folders.models().string(),
      "BRINDLE_CONFIG=" + folders.config().string(),
      "BRINDLE_IMPORT=",
      "HOME=" + home,
      "XDG_CONFIG_HOME=" + home + "/.config",
      "XDG_DATA_HOME=" + home + "/.local/share",
      "XDG_CACHE_HOME=" + home + "/.cache",
      "XDG_RUNTIME_DIR=" + runtime_dir,
      "PULSE_SERVER=unix:" + runtime_dir + "/pulse/native",
      "XDG_SESSION_TYPE=x11",
      "NO_AT_BRIDGE=1",
  };
}

bool engine_ready(const std::string& log) {
  return log.find("[engine] warmup ") != std::string::npos;
}

// How many recordings the program has started, as its log tells.
std::size_t recordings_started(const std::string& log) {
  std::size_t count = 0;
  for (std::size_t at = log.find("[capture] recording at "); at != std::string::npos;
       at = log.find("[capture] recording at ", at + 1)) {
    ++count;
  }
  return count;
}

// The servers the program needs, and its folders.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop_test::test_display().ready) << desktop_test::test_display().error;
    ASSERT_TRUE(desktop_test::test_sound_server().ready) << desktop_test::test_sound_server().error;
    ASSERT_FALSE(folders.root.path().empty()) << "cannot create a temp folder";
  }
  const std::string& runtime_dir() const { return desktop_test::test_sound_server().runtime_dir; }

  ProgramFolders folders;
};

TEST_F(EndToEnd, HeldHotkeyDictatesIntoTheFocusedWindowAndATapRecordsNothing) {
  prepare(folders);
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

  ProgramRun program(folders.log(), program_environment(folders, runtime_dir()));
  ASSERT_TRUE(program.started()) << "cannot start " << WORDWHIRL_PROGRAM;
  const bool loaded =
      wait_until(60s, [&] { return engine_ready(program.log()) || !program.running(); });
  ASSERT_TRUE(loaded && program.running()) << "the model was not loaded within 60 s:\n"
                                           << program.log();
  ASSERT_NE(program.log().find(wordwhirl::kDefaultModelFile), std::string::npos) << program.log();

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

// The viewable top-level window named `name`, with its place on the screen.
struct ScreenWindow {
  Window id = None;
  int x = 0;
  int y = 0;
};

std::optional<ScreenWindow> find_viewable_window(Display* display, const char* name) {
  Window root = None, parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
    return std::nullopt;
  std::optional<ScreenWindow> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    char* title = nullptr;
    XWindowAttributes attributes{};
    const bool named =
        XFetchName(display, children[i], &title) && title != nullptr && std::string(title) == name;
    if (title != nullptr) XFree(title);
    if (!named || !XGetWindowAttributes(display, children[i], &attributes) ||
        attributes.map_state != IsViewable) {
      continue;
    }
    ScreenWindow window{children[i]};
    Window child = None;
    XTranslateCoordinates(display, children[i], root, 0, 0, &window.x, &window.y, &child);
    found = window;
  }
  if (children != nullptr) XFree(children);
  return found;
}

// Whether the bar shows a pill wider than the idle dot, as every phase but
// idle does: the screen's pixels at the pill's middle and 100 pixels to its
// right, both below the label, are the pill's own colour, and a corner of
// the window (outside the rounded pill) is not.
bool bar_shows_a_wide_pill(Display* display) {
  const auto bar = find_viewable_window(display, "Wordwhirl bar");
  if (!bar) return false;
  XImage* image =
      XGetImage(display, DefaultRootWindow(display), bar->x, bar->y, 280, 44, AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  const unsigned long middle = XGetPixel(image, 140, 37);
  const unsigned long right = XGetPixel(image, 240, 37);
  const unsigned long corner = XGetPixel(image, 1, 1);
  XDestroyImage(image);
  return middle == right && middle != corner;
}

TEST_F(EndToEnd, AFirstStartOfflineWithoutAModelShowsTheFailureOnTheBar) {
  make_folders(folders);
  write_file(folders.config(), R"({"sound_cues": false, "onboarded": true})");
  ProgramRun program(folders.log(), program_environment(folders, runtime_dir()));
  ASSERT_TRUE(program.started()) << "cannot start " << WORDWHIRL_PROGRAM;
  ASSERT_TRUE(wait_until(30s,
                         [&] {
                           return program.log().find("could not reach the model download") !=
                                      std::string::npos ||
                                  !program.running();
                         }))
      << "the download did not fail:\n"
      << program.log();
  ASSERT_TRUE(program.running()) << program.log();

  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  const bool shown = wait_until(15s, [&] { return bar_shows_a_wide_pill(x); });
  XCloseDisplay(x);
  EXPECT_TRUE(shown) << "the bar still shows the idle dot after the failure:\n" << program.log();
  program.stop();
}

}  // namespace
