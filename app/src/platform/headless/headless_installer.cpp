/*
 * Records hand-overs to an installer under a mutex and returns to the caller.
 */
#include "platform/headless/headless_installer.h"

namespace wordwhirl::platform::headless {

Outcome HeadlessInstaller::start_and_exit(std::string_view program,
                                          const std::vector<std::string>& arguments) {
  std::lock_guard lock(mutex_);
  // A refused start is not added to starts(). The failure lasts until fail_starts is called with
  // no error.
  if (failure_) return fail(*failure_);
  starts_.push_back({std::string(program), arguments});
  return success();
}

void HeadlessInstaller::fail_starts(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

std::vector<InstallerStart> HeadlessInstaller::starts() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

}  // namespace wordwhirl::platform::headless
