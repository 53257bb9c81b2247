#pragma once
// The messages of the capture thread's command channel.

#include <cstdint>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "platform/result.h"
#include "platform/shell.h"

namespace wordwhirl {

// What a recording gave: mono samples in order and their rate in Hz.
struct Recording {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
};

// The one answer to a Stop: the recording or an error text.
using CaptureReply = Result<Recording>;

// Begins a recording; its level events go out through `app`.
struct CaptureStart {
  platform::AppHandle app;
};

// Ends the recording and answers once on `reply`, a fresh channel whose
// receiving side waits for exactly one answer.
struct CaptureStop {
  Sender<CaptureReply> reply;
};

using CaptureCommand = std::variant<CaptureStart, CaptureStop>;

}  // namespace wordwhirl
