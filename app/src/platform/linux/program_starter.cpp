/*
 * Starts child processes with posix_spawnp and arranges for their exit to be collected. Both
 * public functions go through spawn. start_detached hands the child to collect_later at once,
 * while start_and_watch polls it first and hands it over only when the limit passes.
 */
#include "platform/linux/program_starter.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace wordwhirl::platform::gtk {

namespace {

Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  // The array borrows the callers' strings, which outlive the spawn call, and must end with a null
  // pointer.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  int error = posix_spawnp(&child, program.c_str(), nullptr, nullptr, argv.data(), environ);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (error != 0) return fail(std::strerror(error));
  return child;
}

void collect_later(pid_t child) {
  std::thread([child] { waitpid(child, nullptr, 0); }).detach();
}

}  // namespace

Outcome start_detached(const std::string& program, const std::vector<std::string>& arguments) {
  auto child = spawn(program, arguments);
  if (!child) return fail(child.error());
  collect_later(*child);
  return success();
}

Result<std::optional<int>> start_and_watch(const std::string& program,
                                           const std::vector<std::string>& arguments,
                                           std::chrono::milliseconds limit) {
  auto child = spawn(program, arguments);
  if (!child) return fail(child.error());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (waitpid(*child, &status, WNOHANG) == *child) {
      // An exit with 3 gives 3; an end by signal 9 gives 128 + 9 = 137.
      return std::optional<int>(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    // Tested after waitpid, so even a zero limit looks at the child once.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  collect_later(*child);
  return std::optional<int>();
}

}  // namespace wordwhirl::platform::gtk
