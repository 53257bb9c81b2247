/*
 * Writes an installer program to a temporary file, starts it as a separate process and then ends
 * this one. Failures before the hand-over come back as an error and leave this process running.
 * After a successful start the file stays on disk, since the installer runs from it.
 */
#include "update/detached_installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "config/fd_write.h"

namespace wordwhirl {
namespace {

// Reads errno, so it must run before another call can change it.
std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

std::filesystem::path temporary_folder() {
  std::error_code error;
  auto folder = std::filesystem::temp_directory_path(error);
  return error ? std::filesystem::path("/tmp") : folder;
}

// The program in a new file that only this user may read, write and run.
Result<std::string> write_program(std::string_view program) {
  std::string path = (temporary_folder() / "wordwhirl-installer-XXXXXX").string();
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return fail(system_error("the installer's temporary file could not be made"));
  // mkostemp creates the file without execute permission, so fchmod has to add it before the exec.
  const bool written = ::fchmod(fd, S_IRWXU) == 0 && write_fully(fd, program);
  // Built even on success, because close and unlink below may overwrite errno.
  const std::string write_error = system_error("the installer could not be written to " + path);
  if (::close(fd) != 0 || !written) {
    ::unlink(path.c_str());
    return fail(write_error);
  }
  return path;
}

// Starts `path` in a session of its own. The child reports a failed exec
// through a pipe that closes on a successful one.
Outcome start_detached(const std::string& path, const std::vector<std::string>& arguments) {
  // Built before the fork, so the child need not allocate memory. The pointers borrow from path
  // and arguments, which outlive the exec.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0)
    return fail(system_error("the installer could not be started"));
  const pid_t child = ::fork();
  if (child < 0) {
    const std::string error = system_error("the installer could not be started");
    ::close(report[0]);
    ::close(report[1]);
    return fail(error);
  }
  if (child == 0) {
    ::close(report[0]);
    ::setsid();
    ::execv(path.c_str(), argv.data());
    // Saved at once, because write may change errno.
    const int exec_error = errno;
    [[maybe_unused]] auto ignored = ::write(report[1], &exec_error, sizeof exec_error);
    ::_exit(127);
  }
  ::close(report[1]);
  int exec_error = 0;
  ssize_t got = 0;
  // With the parent's write end closed, read returns 0 once a successful exec closes the child's
  // end; a failed exec delivers its errno instead. A signal only restarts the wait.
  do {
    got = ::read(report[0], &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got <= 0) return success();  // closed by the exec: the installer runs
  ::waitpid(child, nullptr, 0);
  return fail("the installer could not be started: " + std::string(std::strerror(exec_error)));
}

}  // namespace

void end_process_for_installer() {
  // _Exit need not flush open streams, so that happens here first.
  std::fflush(nullptr);
  std::_Exit(0);
}

Outcome DetachedInstaller::start_and_exit(std::string_view program,
                                          const std::vector<std::string>& arguments) {
  auto path = write_program(program);
  if (!path) return fail(path.error());
  if (auto started = start_detached(*path, arguments); !started) {
    ::unlink(path->c_str());
    return started;
  }
  // The default function does not return; the success below is reached only with a supplied one
  // that does.
  end_process_();
  return success();
}

}  // namespace wordwhirl
