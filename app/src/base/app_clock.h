#pragma once
// The clock the application's timers sleep on: a Clock placed in the managed
// state (tests place a virtual one), else the system's.

#include <memory>

#include "platform/clock.h"
#include "platform/shell.h"

namespace wordwhirl {

inline std::shared_ptr<platform::Clock> app_clock(const platform::AppHandle& app) {
  if (auto placed = app->state().get<platform::Clock>()) return placed;
  return std::shared_ptr<platform::Clock>(&platform::system_clock(), [](platform::Clock*) {});
}

}  // namespace wordwhirl
