/*
 * Plays a scripted microphone. set_device stores a setup, default_input_device copies it into a
 * device, and build_input_stream pairs each stream with a probe. A test fetches that probe through
 * newest_stream and pushes blocks or errors into the stream's callbacks. Stream and probe share
 * the probe's mutex; the host's own mutex guards the setup, the newest probe and the count.
 */
#include "platform/headless/headless_audio.h"

#include <utility>

namespace wordwhirl::platform::headless {

class HeadlessStream final : public InputStream {
 public:
  explicit HeadlessStream(std::shared_ptr<HeadlessStreamProbe> probe) : probe_(std::move(probe)) {}
  // Taking the mutex waits out a delivery in progress, so no callback runs once this returns.
  // Clearing the callbacks releases what they captured, even though the host or a test may still
  // hold the probe.
  ~HeadlessStream() override {
    std::lock_guard lock(probe_->mutex_);
    probe_->alive_ = false;
    probe_->playing_ = false;
    probe_->callbacks_ = {};
  }
  Outcome play() override {
    std::lock_guard lock(probe_->mutex_);
    if (probe_->play_error_) return fail(*probe_->play_error_);
    probe_->playing_ = true;
    return success();
  }
  Outcome pause() override {
    std::lock_guard lock(probe_->mutex_);
    probe_->playing_ = false;
    return success();
  }

 private:
  std::shared_ptr<HeadlessStreamProbe> probe_;
};

class HeadlessDevice final : public CaptureDevice {
 public:
  HeadlessDevice(HeadlessAudioHost& host, HeadlessDeviceSetup setup)
      : host_(host), setup_(std::move(setup)) {}
  Result<std::string> name() override {
    if (!setup_.name) return fail("the device has no name");
    return *setup_.name;
  }
  Result<InputConfig> default_input_config() override { return setup_.config; }
  Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig&,
                                                          InputCallbacks callbacks) override {
    // A scripted failure returns before the count, so streams_built counts successful builds only.
    if (setup_.build_error) return fail(*setup_.build_error);
    auto probe = std::make_shared<HeadlessStreamProbe>();
    probe->callbacks_ = std::move(callbacks);
    probe->play_error_ = setup_.play_error;
    {
      // The probe is filled in before it is published here, so its fields need no lock above.
      std::lock_guard lock(host_.mutex_);
      host_.newest_ = probe;
      ++host_.built_;
    }
    return std::unique_ptr<InputStream>(std::make_unique<HeadlessStream>(probe));
  }

 private:
  // A plain reference: the host must outlive its devices.
  HeadlessAudioHost& host_;
  HeadlessDeviceSetup setup_;
};

bool HeadlessStreamProbe::alive() const {
  std::lock_guard lock(mutex_);
  return alive_;
}

bool HeadlessStreamProbe::playing() const {
  std::lock_guard lock(mutex_);
  return playing_;
}

// The callback runs with the mutex held, so it must not play, pause or destroy its own stream: one
// thread cannot lock a std::mutex twice.
void HeadlessStreamProbe::deliver(const SampleBlock& block) {
  std::lock_guard lock(mutex_);
  if (alive_ && callbacks_.data) callbacks_.data(block);
}

void HeadlessStreamProbe::report_error(const std::string& description) {
  std::lock_guard lock(mutex_);
  if (alive_ && callbacks_.error) callbacks_.error(description);
}

std::unique_ptr<CaptureDevice> HeadlessAudioHost::default_input_device() {
  std::lock_guard lock(mutex_);
  if (!setup_.present) return nullptr;
  return std::make_unique<HeadlessDevice>(*this, setup_);
}

// Devices already handed out keep their copy of the old setup.
void HeadlessAudioHost::set_device(HeadlessDeviceSetup setup) {
  std::lock_guard lock(mutex_);
  setup_ = std::move(setup);
}

// Stays on the last stream built even after that stream is destroyed; alive() then tells false.
std::shared_ptr<HeadlessStreamProbe> HeadlessAudioHost::newest_stream() const {
  std::lock_guard lock(mutex_);
  return newest_;
}

int HeadlessAudioHost::streams_built() const {
  std::lock_guard lock(mutex_);
  return built_;
}

HeadlessAudioHost& headless_audio() {
  // Never destroyed: a capture thread may use it until the process ends.
  static auto* const host = new HeadlessAudioHost();
  return *host;
}

}  // namespace wordwhirl::platform::headless

namespace wordwhirl::platform {

// Defines the function audio_capture.h declares, so a program linked with this code gets the
// headless host.
AudioHost& audio_host() { return headless::headless_audio(); }

}  // namespace wordwhirl::platform
