#pragma once
// What the capture thread reaches outside its module: the bar's level meter.

#include <functional>

#include "platform/shell.h"

namespace wordwhirl {

struct CapturePorts {
  // Shows `level` (0 to 1) of the newest block of the recording that `app`
  // started.
  std::function<void(const platform::AppHandle& app, float level)> send_level;
};

}  // namespace wordwhirl
