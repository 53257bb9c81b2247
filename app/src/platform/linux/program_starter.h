#pragma once
// Starting a program by name with exact arguments, no shell in between.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace wordwhirl::platform::gtk {

// Searches PATH for `program`, starts it with `arguments` and does not wait;
// a helper thread collects its exit so that it leaves no zombie. The error is
// the system's reason.
Outcome start_detached(const std::string& program, const std::vector<std::string>& arguments);

// Starts `program` as start_detached does and waits at most `limit` for its
// end: its exit status (128 plus the signal's number for a signal), or none
// when it still runs; then a helper thread collects it later.
Result<std::optional<int>> start_and_watch(const std::string& program,
                                           const std::vector<std::string>& arguments,
                                           std::chrono::milliseconds limit);

}  // namespace wordwhirl::platform::gtk
