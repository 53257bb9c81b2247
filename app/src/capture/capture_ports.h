#pragma once
// What the capture thread reaches outside its module: the bar's level meter
// and its word on a recording that could not start.

#include <functional>
#include <string>

#include "platform/shell.h"

namespace wordwhirl {

struct CapturePorts {
  // Shows `level` (0 to 1) of the newest block of the recording that `app`
  // started.
  std::function<void(const platform::AppHandle& app, float level)> send_level;
  // Says at once that the recording `app` asked for did not start, and why
  // (the reason the next Stop answers).
  std::function<void(const platform::AppHandle& app, const std::string& error)> start_failed;
};

}  // namespace wordwhirl
