/*
 * Detects a machine's sleep from the wall clock alone: each pass sleeps, reads the clock and
 * compares it with the reading of the pass before. previous_ moves on at every pass, so one jump
 * causes one re-warm. The ports supply both clocks, the engine lookup and the log.
 */
#include "main/wake_watcher.h"

#include <time.h>

#include <chrono>
#include <string>

#include "base/app_clock.h"
#include "main/pilot.h"

namespace wordwhirl {
namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;  // 100-ns units
constexpr std::int64_t kSleepThreshold = 30 * kTicksPerSecond;
constexpr std::chrono::seconds kCheckEvery{10};

}  // namespace

std::int64_t wall_clock_100ns() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * kTicksPerSecond + now.tv_nsec / 100;
}

// Exactly 30 s (300,000,000 units) gives none; 45.9 s (459,000,000) gives 45, the fraction being
// cut off.
std::optional<std::int64_t> wake_gap_seconds(std::int64_t previous, std::int64_t current) {
  if (current < previous || current - previous <= kSleepThreshold) return std::nullopt;
  return (current - previous) / kTicksPerSecond;
}

std::shared_ptr<LoadedEngine> engine_to_rewarm(Guarded<std::shared_ptr<LoadedEngine>>& slot,
                                               const std::atomic<int>& bootstraps_running) {
  if (bootstraps_running.load() > 0) return nullptr;
  auto engine = slot.lock();
  if (!engine) return nullptr;
  // Copies the shared pointer while the guard is held, so the engine stays alive through a warm-up
  // that runs without the lock.
  return **engine;
}

// previous_ reads from ports_, not from the moved-out parameter; this relies on ports_ being
// declared first.
WakeWatcher::WakeWatcher(WakeWatchPorts ports)
    : ports_(std::move(ports)), previous_(ports_.wall_clock()) {}

void WakeWatcher::watch_once() {
  ports_.clock->sleep_for(kCheckEvery);
  const std::int64_t now = ports_.wall_clock();
  const auto gap = wake_gap_seconds(previous_, now);
  previous_ = now;
  if (gap) rewarm(*gap);
}

void WakeWatcher::watch_forever() {
  for (;;) watch_once();
}

void WakeWatcher::rewarm(std::int64_t gap_seconds) {
  auto engine = ports_.engine_to_rewarm();
  if (!engine) return;
  ports_.log("[engine] awake after " + std::to_string(gap_seconds) + "s; re-warming");
  const auto took = warm_up_engine(*engine);
  if (took) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*took).count();
    ports_.log("[engine] wake warmup " + std::to_string(ms) + "ms");
  } else {
    ports_.log("[engine] wake warmup failed: " + took.error());
  }
}

// wall_clock and log keep their defaults. Without a Pilot the lookup gives null, and that wake is
// skipped.
WakeWatchPorts wake_watch_ports(const platform::AppHandle& app) {
  WakeWatchPorts ports;
  ports.clock = app_clock(app);
  ports.engine_to_rewarm = [app]() -> std::shared_ptr<LoadedEngine> {
    auto pilot = pilot_of(app);
    if (!pilot) return nullptr;
    return engine_to_rewarm(pilot->engine, pilot->model_loading);
  };
  return ports;
}

void run_wake_watcher(platform::AppHandle app) {
  WakeWatcher(wake_watch_ports(app)).watch_forever();
}

}  // namespace wordwhirl
