#include "platform/linux/program_starter.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace wordwhirl::platform::gtk {

Outcome start_detached(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  int error = posix_spawnp(&child, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (error != 0) return fail(std::strerror(error));
  std::thread([child] { waitpid(child, nullptr, 0); }).detach();
  return success();
}

}  // namespace wordwhirl::platform::gtk
