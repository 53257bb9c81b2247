#pragma once
// The thread "brindle-wake": every 10 seconds it reads the wall clock, and
// when the clock moved more than 30 seconds ahead in one sleep (the machine
// slept in between) it warms the loaded engine again. A clock set forward
// by hand looks the same and costs one warm-up; a clock set back is ignored.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/guarded.h"
#include "base/log_line.h"
#include "main/engine_host.h"
#include "platform/clock.h"
#include "platform/shell.h"

namespace wordwhirl {

// The wall clock (CLOCK_REALTIME) in 100-ns units since the Unix epoch.
std::int64_t wall_clock_100ns();

// The whole seconds the wall clock moved ahead from `previous` to `current`
// when that counts as a wake from sleep (more than 30 s), else none.
std::optional<std::int64_t> wake_gap_seconds(std::int64_t previous, std::int64_t current);

// The engine to warm after a wake: none while a model bootstrap runs, or
// when the slot is empty or its lock poisoned. The slot's lock is held only
// to take the reference.
std::shared_ptr<LoadedEngine> engine_to_rewarm(Guarded<std::shared_ptr<LoadedEngine>>& slot,
                                               const std::atomic<int>& bootstraps_running);

struct WakeWatchPorts {
  std::shared_ptr<platform::Clock> clock;  // what the watcher sleeps on
  std::function<std::int64_t()> wall_clock = wall_clock_100ns;
  std::function<std::shared_ptr<LoadedEngine>()> engine_to_rewarm;
  std::function<void(std::string_view)> log = write_stderr_line;
};

class WakeWatcher {
 public:
  // Takes the first wall-clock reading.
  explicit WakeWatcher(WakeWatchPorts ports);

  // One sleep of 10 seconds and the check after it.
  void watch_once();
  [[noreturn]] void watch_forever();

 private:
  void rewarm(std::int64_t gap_seconds);

  WakeWatchPorts ports_;
  std::int64_t previous_;
};

// The watcher's view of the running application: the application clock,
// and Pilot's bootstrap flag and engine slot, looked up at every wake.
WakeWatchPorts wake_watch_ports(const platform::AppHandle& app);

// Body of the thread "brindle-wake"; never returns.
[[noreturn]] void run_wake_watcher(platform::AppHandle app);

}  // namespace wordwhirl
