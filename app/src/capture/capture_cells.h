#pragma once
// What an open microphone stream shares with its callbacks: the recording's
// samples, the recording flag, where level events go and how they are sent,
// and the last error the stream reported.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/guarded.h"
#include "capture/capture_ports.h"
#include "platform/shell.h"

namespace wordwhirl {

struct CaptureCells {
  std::shared_ptr<Guarded<std::vector<float>>> samples =
      std::make_shared<Guarded<std::vector<float>>>();
  std::shared_ptr<std::atomic<bool>> recording = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Guarded<std::optional<platform::AppHandle>>> level_target =
      std::make_shared<Guarded<std::optional<platform::AppHandle>>>();
  CapturePorts ports;
  // Never cleared for the life of the stream.
  std::shared_ptr<Guarded<std::optional<std::string>>> last_error =
      std::make_shared<Guarded<std::optional<std::string>>>();
};

}  // namespace wordwhirl
