/*
 * Keeps simulated time under one mutex: sleepers register a deadline and block on the condition
 * variable until advance moves the time that far, and wait_for_sleepers watches the same variable
 * for the number still waiting.
 */
#include "platform/headless/virtual_clock.h"

#include <algorithm>
#include <chrono>

namespace wordwhirl::platform::headless {
namespace {
constexpr auto kGuardTime = std::chrono::seconds(30);
}

Clock::Duration VirtualClock::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

void VirtualClock::sleep_for(Duration duration) {
  std::unique_lock lock(mutex_);
  sleeps_.push_back(duration);
  const Duration deadline = now_ + duration;
  deadlines_.push_back(deadline);
  changed_.notify_all();
  changed_.wait(lock, [&] { return now_ >= deadline; });
  // Equal deadlines are interchangeable, so removing the first match is enough even when another
  // thread registered it.
  deadlines_.erase(std::find(deadlines_.begin(), deadlines_.end(), deadline));
  changed_.notify_all();
}

void VirtualClock::advance(Duration duration) {
  {
    std::lock_guard lock(mutex_);
    now_ += duration;
  }
  changed_.notify_all();
}

int VirtualClock::sleepers_locked() const {
  // A sleeper whose deadline is reached stops counting at once, even before its thread has woken
  // and removed its entry.
  return static_cast<int>(std::count_if(deadlines_.begin(), deadlines_.end(),
                                        [&](Duration deadline) { return deadline > now_; }));
}

bool VirtualClock::wait_for_sleepers(int count) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kGuardTime, [&] { return sleepers_locked() == count; });
}

std::vector<Clock::Duration> VirtualClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

}  // namespace wordwhirl::platform::headless
