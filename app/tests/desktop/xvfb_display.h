#pragma once
// A private X server for one test program.
//
// The first call starts `Xvfb -displayfd` (the server picks a free display
// number and writes it once it accepts connections), points DISPLAY at it and
// keeps it until the program exits; the server is killed with the program
// even when the program dies. Tests assert on `test_display()` and so fail,
// never skip, when Xvfb is missing or does not start.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace desktop_test {

struct TestDisplay {
  bool ready = false;
  std::string name;   // ":N"
  std::string error;  // why it did not start
};

namespace detail {

inline pid_t& xvfb_pid() {
  static pid_t pid = -1;
  return pid;
}

inline void stop_xvfb() {
  if (xvfb_pid() <= 0) return;
  kill(xvfb_pid(), SIGTERM);
  waitpid(xvfb_pid(), nullptr, 0);
  xvfb_pid() = -1;
}

// Reads the display number Xvfb writes to the pipe; empty on end of file.
inline std::string read_display_number(int fd) {
  std::string number;
  for (;;) {
    pollfd watched{fd, POLLIN, 0};
    if (poll(&watched, 1, 30000) <= 0) return "";  // a server that never answers
    char c = 0;
    if (read(fd, &c, 1) != 1) return number;
    if (c == '\n') return number;
    number += c;
  }
}

inline TestDisplay start_xvfb() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {false, "", "cannot create a pipe for Xvfb"};
  pid_t pid = fork();
  if (pid < 0) return {false, "", "cannot fork to start Xvfb"};
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int write_fd = dup(fds[1]);  // a copy without close-on-exec for the server
    std::string fd_text = std::to_string(write_fd);
    execlp("Xvfb", "Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", "1280x800x24",
           "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  xvfb_pid() = pid;
  std::string number = read_display_number(fds[0]);
  close(fds[0]);
  if (number.empty()) {
    int status = 0;
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    xvfb_pid() = -1;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
      return {false, "", "Xvfb is not installed (Debian package xvfb); desktop tests need it"};
    }
    return {false, "", "Xvfb did not start or never reported its display"};
  }
  std::atexit(stop_xvfb);
  std::string name = ":" + number;
  setenv("DISPLAY", name.c_str(), 1);
  setenv("GDK_BACKEND", "x11", 1);
  unsetenv("WAYLAND_DISPLAY");
  return {true, name, ""};
}

}  // namespace detail

inline const TestDisplay& test_display() {
  static const TestDisplay display = detail::start_xvfb();
  return display;
}

}  // namespace desktop_test
