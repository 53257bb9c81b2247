/*
 * Keeps the calls under one mutex and wakes waiters after each new one.
 */
#include "platform/headless/call_log.h"

namespace wordwhirl::platform::headless {
namespace {
constexpr auto kGuardTime = std::chrono::seconds(30);
}

void CallLog::record(std::string call) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  changed_.notify_all();
}

std::vector<std::string> CallLog::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void CallLog::clear() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

bool CallLog::wait_until(const std::function<bool(const std::vector<std::string>&)>& done) const {
  std::unique_lock lock(mutex_);
  // `done` runs with the mutex held, so it must use the list it is given; calling back into this
  // log would deadlock.
  return changed_.wait_for(lock, kGuardTime, [&] { return done(calls_); });
}

}  // namespace wordwhirl::platform::headless
