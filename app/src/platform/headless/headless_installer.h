#pragma once
// An installer hand-over that records what it was given and leaves this
// process running, as if the end of the process were the caller's.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/installer.h"

namespace wordwhirl::platform::headless {

struct InstallerStart {
  std::string program;
  std::vector<std::string> arguments;
};

class HeadlessInstaller final : public Installer {
 public:
  Outcome start_and_exit(std::string_view program,
                         const std::vector<std::string>& arguments) override;

  // Test controls.
  void fail_starts(std::optional<std::string> error);
  std::vector<InstallerStart> starts() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
  std::vector<InstallerStart> starts_;
};

}  // namespace wordwhirl::platform::headless
