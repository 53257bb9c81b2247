#pragma once
// The insertion probe: one numbered line typed with each insertion method,
// so that the target window shows which methods reach it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "text/insert_text.h"

namespace wordwhirl {

// 29 characters, 41 bytes of UTF-8.
inline constexpr const char* kProbeSentence =
    "brindle pilot ok \xE2\x80\x94 caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E "
    "\xF0\x9F\x8E\xA4";

inline constexpr std::uint64_t kProbeSteps = 4;

// "[n] <label> <sentence>\n".
std::string probe_line(std::uint64_t step, InsertMethod method);

// Where a probe run sleeps and whom it tells how each step went.
struct ProbePorts {
  std::shared_ptr<platform::Clock> clock;
  // After step `step` (1 to `steps`) with its report.
  std::function<void(std::uint64_t step, std::uint64_t steps, const InsertReport& report)>
      step_done;
  // After the last step.
  std::function<void()> finished;
};

// Waits `delay_seconds`, then types the probe line with each method in turn,
// pausing 700 ms after each.
void run_probe(const ProbePorts& ports, std::uint64_t delay_seconds);

}  // namespace wordwhirl
