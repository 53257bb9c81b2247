#include "base/exec_self.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace wordwhirl {

void exec_this_program(char* const argv[]) {
  std::error_code error;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", error).string();
  // The kernel's mark of a program file that was replaced or removed.
  constexpr std::string_view kGone = " (deleted)";
  if (path.ends_with(kGone)) path.resize(path.size() - kGone.size());
  if (!error && !path.empty()) execv(path.c_str(), argv);
  execv("/proc/self/exe", argv);
}

}  // namespace wordwhirl
