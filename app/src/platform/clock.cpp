/*
 * Backs the Clock interface with std::chrono::steady_clock, which changes to the wall clock do not
 * move.
 */
#include "platform/clock.h"

#include <thread>

namespace wordwhirl::platform {
namespace {

class SteadyClock final : public Clock {
 public:
  Duration now() override {
    return std::chrono::duration_cast<Duration>(
        std::chrono::steady_clock::now().time_since_epoch());
  }
  void sleep_for(Duration duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

Clock& system_clock() {
  // Built on the first call, once even if threads race.
  static SteadyClock clock;
  return clock;
}

}  // namespace wordwhirl::platform
