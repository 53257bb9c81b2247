#pragma once
// A private PulseAudio server for one test program: a null sink "vspk"
// whose monitor is the default source, so what is played to the sink is
// what the default microphone hears.
//
// The first call starts the server in a fresh XDG_RUNTIME_DIR, waits until
// it answers and keeps it until the program exits (it dies with the
// program). Tests assert on `test_sound_server()` and so fail, never skip,
// when PulseAudio is missing or does not start.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace desktop_test {

struct SoundServer {
  bool ready = false;
  std::string runtime_dir;
  std::string error;
};

namespace detail {

inline pid_t& pulse_pid() {
  static pid_t pid = -1;
  return pid;
}

inline void stop_pulse() {
  if (pulse_pid() <= 0) return;
  kill(pulse_pid(), SIGTERM);
  waitpid(pulse_pid(), nullptr, 0);
  pulse_pid() = -1;
}

inline bool quiet_command(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

inline SoundServer start_pulse() {
  std::string pattern = "/tmp/wordwhirl-pulse-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return {false, "", "cannot create a runtime folder"};
  setenv("XDG_RUNTIME_DIR", pattern.c_str(), 1);
  unsetenv("PULSE_SERVER");
  const std::string log = "file:" + pattern + "/pulse.log";
  pid_t pid = fork();
  if (pid < 0) return {false, pattern, "cannot fork to start PulseAudio"};
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--system=false",
           "--exit-idle-time=-1", "--disallow-exit", ("--log-target=" + log).c_str(),
           "--load=module-native-protocol-unix",
           "--load=module-null-sink sink_name=vspk format=s16le rate=16000 channels=1",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  pulse_pid() = pid;
  std::atexit(stop_pulse);
  for (int attempt = 0; attempt < 200; ++attempt) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pulse_pid() = -1;
      if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        return {false, pattern,
                "PulseAudio is not installed (Debian package pulseaudio); these tests need it"};
      }
      return {false, pattern, "PulseAudio exited at start; see " + pattern + "/pulse.log"};
    }
    if (quiet_command("pactl info")) {
      if (!quiet_command("pactl set-default-sink vspk") ||
          !quiet_command("pactl set-default-source vspk.monitor")) {
        return {false, pattern, "pactl could not choose the virtual sink and source"};
      }
      return {true, pattern, ""};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {false, pattern, "PulseAudio did not answer within 10 s"};
}

}  // namespace detail

inline const SoundServer& test_sound_server() {
  static const SoundServer server = detail::start_pulse();
  return server;
}

// Stops the server early, as a pulled plug or a crashed daemon would.
inline void kill_test_sound_server() {
  if (detail::pulse_pid() <= 0) return;
  kill(detail::pulse_pid(), SIGKILL);
  waitpid(detail::pulse_pid(), nullptr, 0);
  detail::pulse_pid() = -1;
}

}  // namespace desktop_test
