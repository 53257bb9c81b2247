#pragma once
// The capture thread's state between commands: the current microphone
// stream, whether a recording runs, and why the last Start failed.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/capture_command.h"
#include "capture/capture_ports.h"
#include "capture/capture_stream.h"
#include "platform/audio_capture.h"

namespace wordwhirl {

inline constexpr std::chrono::milliseconds kStopTail{150};
inline constexpr std::chrono::seconds kIdleCheckInterval{3};

class CaptureMachine {
 public:
  // Opens the microphone (logging the outcome); a failure leaves no
  // pending error. The streams' levels go out through `ports`.
  CaptureMachine(platform::AudioHost& host, CapturePorts ports);

  void start(platform::AppHandle app);
  // Records `kStopTail` longer, then answers.
  CaptureReply stop();
  // After the answer to a Stop: replaces a stream that reported an error.
  void replace_failed_stream();
  // After a while without commands: follows the default device.
  void idle_check();

  bool recording() const { return recording_; }
  const CaptureStream* stream() const { return stream_.get(); }

 private:
  // Logs why a Start failed, says so through the ports and keeps the reason
  // for the next Stop.
  void fail_start(const platform::AppHandle& app, std::string error);
  CaptureReply finish_recording();
  void reopen();

  platform::AudioHost& host_;
  CapturePorts ports_;
  std::unique_ptr<CaptureStream> stream_;
  bool recording_ = false;
  std::optional<std::string> pending_error_;
};

}  // namespace wordwhirl
