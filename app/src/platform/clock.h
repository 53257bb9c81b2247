#pragma once
// The monotonic clock and sleeping, replaceable so that timers can be driven
// on a virtual clock.

#include <chrono>

namespace wordwhirl::platform {

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;

  virtual ~Clock() = default;
  // Time since an arbitrary fixed origin; never goes back.
  virtual Duration now() = 0;
  virtual void sleep_for(Duration duration) = 0;
};

// The process's real monotonic clock.
Clock& system_clock();

}  // namespace wordwhirl::platform
