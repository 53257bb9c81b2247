#pragma once
// Starting a program by name with exact arguments, no shell in between.

#include <string>
#include <vector>

#include "platform/result.h"

namespace wordwhirl::platform::gtk {

// Searches PATH for `program`, starts it with `arguments` and does not wait;
// a helper thread collects its exit so that it leaves no zombie. The error is
// the system's reason.
Outcome start_detached(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace wordwhirl::platform::gtk
