#pragma once
// What the bar was told on the headless shell.

#include <string>
#include <vector>

#include "config/json.h"
#include "platform/headless/headless_shell.h"

namespace wordwhirl::testing {

// The phase names of the `bar-phase` events sent so far, in order.
inline std::vector<std::string> bar_phases_sent(const platform::headless::HeadlessShell& shell) {
  std::vector<std::string> names;
  for (const auto& sent : shell.events_named("bar-phase")) {
    names.push_back(json_parse(sent.payload).value()["phase"].get<std::string>());
  }
  return names;
}

}  // namespace wordwhirl::testing
