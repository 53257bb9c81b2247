/*
 * Runs a program as a child process and collects what it writes to standard output through a pipe.
 * The entry function makes the pipe, spawns the child on its write end, closes the parent's copy
 * of that end and then reads under a deadline. Once the child has started, each path out reaps it,
 * and a read error or timeout kills it first.
 */
#include "main/child_output.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace wordwhirl {
namespace {

std::string system_error(int error) { return std::strerror(error); }

class Pipe {
 public:
  Pipe() {
    // O_CLOEXEC keeps both pipe descriptors out of the executed program. Only the copy that dup2
    // puts on standard output survives there, because dup2 clears the flag on the copy.
    if (::pipe2(fds_, O_CLOEXEC) != 0) error_ = errno;
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int error() const { return error_; }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void close_read() { close_fd(fds_[0]); }
  void close_write() { close_fd(fds_[1]); }

 private:
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    // The -1 makes a second close a no-op, so the destructor cannot close a descriptor number that
    // was reused after close_write.
    fd = -1;
  }
  int fds_[2] = {-1, -1};
  int error_ = 0;
};

Result<pid_t> spawn_child(const std::vector<std::string>& argv, int stdout_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  // These pointers borrow from argv, which has to stay unchanged until the spawn call returns.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns its error number instead of setting errno.
  const int error = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return fail(system_error(error));
  return pid;
}

// Reads until end of file or the deadline; false when time ran out.
Result<bool> read_until(int fd, std::chrono::steady_clock::time_point deadline, std::string& out) {
  char buffer[4096];
  for (;;) {
    // The remaining time is worked out afresh each round, so a child that trickles output cannot
    // stretch the limit. The cast truncates: 0.9 ms left becomes 0 and counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return fail(system_error(errno));
    if (polled == 0) return false;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(system_error(errno));
    if (got == 0) return true;
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Result<std::string> read_child_output(const std::vector<std::string>& argv,
                                      std::chrono::milliseconds limit) {
  if (argv.empty()) return fail("no program to run");
  Pipe output;
  if (output.error() != 0) return fail(system_error(output.error()));
  auto pid = spawn_child(argv, output.write_end());
  if (!pid) return Error{pid.error()};
  // An open write end in the parent would keep end of file from arriving, and each read would run
  // to the deadline.
  output.close_write();
  std::string text;
  auto finished = read_until(output.read_end(), std::chrono::steady_clock::now() + limit, text);
  // An empty result is a read error and a false value is a timeout. Both kill the child, so that
  // the wait below does not hang on a program still running.
  if (!finished || !*finished) ::kill(*pid, SIGKILL);
  reap(*pid);
  if (!finished) return Error{finished.error()};
  if (!*finished) return fail(argv[0] + " did not finish within its time limit");
  return text;
}

}  // namespace wordwhirl
