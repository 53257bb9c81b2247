#pragma once
// One open microphone stream on the default capture device, paused until
// played, with the cells its callbacks share.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "capture/capture_cells.h"
#include "platform/audio_capture.h"
#include "platform/result.h"

namespace wordwhirl {

struct CaptureStream {
  std::unique_ptr<platform::InputStream> stream;
  std::string device_name;  // empty when the device reported none
  CaptureCells cells;
  std::uint32_t sample_rate = 0;

  // Whether the stream reported an error (a poisoned cell counts as one).
  bool holds_error() const;
};

inline constexpr const char* kNoMicrophone =
    "no microphone found; plug one in or set a default input in your system's sound settings";

// Opens the default input device in its default configuration; its levels
// go out through `ports`.
Result<std::unique_ptr<CaptureStream>> open_capture_stream(platform::AudioHost& host,
                                                           const CapturePorts& ports);

// Opens it and logs the outcome; null on failure.
std::unique_ptr<CaptureStream> prepare_microphone(platform::AudioHost& host,
                                                  const CapturePorts& ports);

}  // namespace wordwhirl
