#pragma once
// Running the built program in a test: its own folders (model, settings,
// home), its environment, its process and its log, plus the small waits and
// file reads the tests around it need.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../desktop/temp_folder.h"
#include "../loopback_http_server.h"
#include "download/model_files.h"
#include "parakeet_fixture.h"

namespace e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the forced-output model always transcribes.
inline constexpr const char* kForcedText = "hello world .";

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Polls `done` every 50 ms until it holds or `limit` passes.
inline bool wait_until(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Starts `argv` with `environment`, its stdout and stderr going to `output`;
// the process id, or -1 when it could not start.
inline pid_t spawn(const std::vector<std::string>& argv,
                   const std::vector<std::string>& environment, const std::string& output) {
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
inline std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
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
inline void end_process(pid_t pid, int signal) {
  kill(pid, signal);
  if (!wait_until(10s, [&] { return waitpid(pid, nullptr, WNOHANG) == pid; })) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

// Runs a command line to its end with a bounded wait; its exit code, or -1
// when it could not start or ran past `limit` (then it is killed).
inline int run_bounded(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  const pid_t pid = spawn(argv, environment_with({}), "/dev/null");
  if (pid < 0) return -1;
  int status = 0;
  if (!wait_until(limit, [&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
    end_process(pid, SIGKILL);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A process started with the test's environment plus `overrides`, its
// stdout and stderr going to one log file; stopped with the object.
class ProgramRun {
 public:
  ProgramRun(const std::vector<std::string>& argv, const fs::path& log_path,
             const std::vector<std::string>& overrides)
      : log_path_(log_path), pid_(spawn(argv, environment_with(overrides), log_path.string())) {}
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

  // SIGTERM, then SIGKILL when the process has not ended within 10 s.
  void stop() {
    if (!running()) return;
    end_process(pid_, SIGTERM);
    pid_ = -1;
  }

 private:
  fs::path log_path_;
  pid_t pid_ = -1;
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

inline void make_folders(const ProgramFolders& folders) {
  for (const auto& folder :
       {folders.models(), folders.config().parent_path(), folders.home() / ".config",
        folders.home() / ".local/share", folders.home() / ".cache"}) {
    fs::create_directories(folder);
  }
}

// Makes the folders, writes the forced-output model and the settings file.
inline void prepare(const ProgramFolders& folders, const std::string& config_json) {
  make_folders(folders);
  parakeet_fixture::Options options;
  options.forced_text = kForcedText;
  parakeet_fixture::write_parakeet_fixture(
      (folders.models() / wordwhirl::kDefaultModelFile).string(), options);
  write_file(folders.config(), config_json);
}

// The program's environment: its folders, the test's sound server, and the
// update check and model download on a loopback port where nothing listens,
// so no run reaches outside.
inline std::vector<std::string> program_environment(const ProgramFolders& folders,
                                                    const std::string& runtime_dir) {
  const std::string home = folders.home().string();
  const std::string nowhere =
      "127.0.0.1:" + std::to_string(wordwhirl::testing::closed_loopback_port());
  return {
      // The update check takes HTTPS addresses only.
      "WORDWHIRL_UPDATE_URL=https://" + nowhere + "/latest.json",
      "WORDWHIRL_MODEL_URL=http://" + nowhere + "/parakeet.gguf",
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

// The program has loaded its model and warmed it up.
inline bool engine_ready(const std::string& log) {
  return log.find("[engine] warmup ") != std::string::npos;
}

inline std::vector<std::string> non_empty_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// How many recordings the program has started, as its log tells.
inline std::size_t recordings_started(const std::string& log) {
  std::size_t count = 0;
  for (std::size_t at = log.find("[capture] recording at "); at != std::string::npos;
       at = log.find("[capture] recording at ", at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace e2e_test
