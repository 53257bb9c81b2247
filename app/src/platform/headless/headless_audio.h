#pragma once
// A microphone without sound hardware: tests choose the default device, its
// configuration and failures, and deliver blocks and stream errors by hand.
// At start the default device is "Headless microphone", 16000 Hz mono
// float, which delivers nothing until a test does.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/audio_capture.h"

namespace wordwhirl::platform::headless {

struct HeadlessDeviceSetup {
  bool present = true;
  std::optional<std::string> name = "Headless microphone";  // none: the name query fails
  Result<InputConfig> config = InputConfig{16000, 1, SampleFormat::F32, "f32"};
  std::optional<std::string> build_error;
  std::optional<std::string> play_error;
};

// What the test sees of the newest stream built.
class HeadlessStreamProbe {
 public:
  bool alive() const;
  bool playing() const;
  // Calls the stream's data or error callback as the library's thread would.
  void deliver(const SampleBlock& block);
  void report_error(const std::string& description);

 private:
  friend class HeadlessDevice;
  friend class HeadlessStream;
  mutable std::mutex mutex_;
  InputCallbacks callbacks_;
  bool alive_ = true;
  bool playing_ = false;
  std::optional<std::string> play_error_;
};

class HeadlessAudioHost final : public AudioHost {
 public:
  std::unique_ptr<CaptureDevice> default_input_device() override;

  void set_device(HeadlessDeviceSetup setup);
  // The newest stream built, or null.
  std::shared_ptr<HeadlessStreamProbe> newest_stream() const;
  int streams_built() const;

 private:
  friend class HeadlessDevice;
  mutable std::mutex mutex_;
  HeadlessDeviceSetup setup_;
  std::shared_ptr<HeadlessStreamProbe> newest_;
  int built_ = 0;
};

// The host that `audio_host()` returns in headless builds.
HeadlessAudioHost& headless_audio();

}  // namespace wordwhirl::platform::headless
