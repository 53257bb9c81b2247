#pragma once
// The installer hand-over on a POSIX system: the program is written to a
// fresh file of mode 0700 in the temporary folder and started in a session
// of its own (no shell in between); this process then ends with exit code 0
// without running static destructors, which other threads may still use.

#include <functional>

#include "platform/installer.h"

namespace wordwhirl {

// Flushes the standard streams and ends the process with exit code 0.
[[noreturn]] void end_process_for_installer();

class DetachedInstaller final : public platform::Installer {
 public:
  explicit DetachedInstaller(std::function<void()> end_process = end_process_for_installer)
      : end_process_(std::move(end_process)) {}

  Outcome start_and_exit(std::string_view program,
                         const std::vector<std::string>& arguments) override;

 private:
  std::function<void()> end_process_;
};

}  // namespace wordwhirl
