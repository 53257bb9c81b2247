#pragma once
// Runs a stretch of a test in a child process and brings back its report.
//
// GTK can be opened once per process and WebKit keeps helper processes, so
// every test that runs the shell runs it in a fresh child; the parent never
// opens GTK. The child writes its report (any text) to a pipe; a child that
// dies or hangs past the deadline (SIGALRM) comes back as a report saying so.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace desktop_test {

inline std::string in_child_process(const std::function<std::string()>& body,
                                    unsigned deadline_seconds = 90) {
  int fds[2];
  if (pipe(fds) != 0) return "(no pipe)";
  pid_t child = fork();
  if (child < 0) return "(no fork)";
  if (child == 0) {
    close(fds[0]);
    alarm(deadline_seconds);
    std::string report = body();
    std::size_t sent = 0;
    while (sent < report.size()) {
      ssize_t n = write(fds[1], report.data() + sent, report.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    close(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
    report.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFSIGNALED(status)) {
    return report + "(child died of signal " + std::to_string(WTERMSIG(status)) + ")";
  }
  return report;
}

}  // namespace desktop_test
