#pragma once
// A clock that only moves when the test moves it; sleepers wake when it has
// passed their deadline.

#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/clock.h"

namespace wordwhirl::platform::headless {

class VirtualClock final : public Clock {
 public:
  Duration now() override;
  void sleep_for(Duration duration) override;

  void advance(Duration duration);
  // Waits until exactly `count` threads sleep with a deadline still ahead
  // (with a long guard time) and returns whether that happened.
  bool wait_for_sleepers(int count);
  // The lengths asked of every sleep, in order.
  std::vector<Duration> sleeps() const;

 private:
  int sleepers_locked() const;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Duration now_{0};
  std::vector<Duration> deadlines_;  // of the threads asleep now
  std::vector<Duration> sleeps_;
};

}  // namespace wordwhirl::platform::headless
