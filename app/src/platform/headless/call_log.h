#pragma once
// A thread-safe list of recorded calls that tests can read and wait on.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace wordwhirl::platform::headless {

class CallLog {
 public:
  void record(std::string call);
  std::vector<std::string> calls() const;
  void clear();

  // Waits until `done` holds for the recorded calls; gives up after a long
  // guard time (a hung test fails instead of blocking the run) and returns
  // whether it held.
  bool wait_until(const std::function<bool(const std::vector<std::string>&)>& done) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> calls_;
};

}  // namespace wordwhirl::platform::headless
