/*
 * Takes one microphone stream through its recordings: a start reuses the prepared stream or opens
 * a new one and plays it, a stop pauses it and takes the samples out. Between recordings the
 * stream is replaced when it has failed or the default device has changed. recording_ is a plain
 * flag for the calling thread, while the stream's atomic flag tells the callbacks whether to keep
 * samples.
 */
#include "capture/capture_machine.h"

#include <thread>
#include <utility>

#include "base/log_line.h"

namespace wordwhirl {

CaptureMachine::CaptureMachine(platform::AudioHost& host, CapturePorts ports)
    : host_(host), ports_(std::move(ports)), stream_(prepare_microphone(host_, ports_)) {}

void CaptureMachine::reopen() {
  // Lets go of the old stream before the new one is opened, so the two never hold the device
  // together.
  stream_.reset();
  stream_ = prepare_microphone(host_, ports_);
}

void CaptureMachine::fail_start(const platform::AppHandle& app, std::string error) {
  write_stderr_line("[capture] mic error: " + error);
  if (ports_.start_failed) ports_.start_failed(app, error);
  pending_error_ = std::move(error);
}

void CaptureMachine::start(platform::AppHandle app) {
  if (recording_) return;
  // A stream's error is never cleared, so one that has failed must be replaced before it can
  // record again.
  if (!stream_ || stream_->holds_error()) {
    stream_.reset();
    auto opened = open_capture_stream(host_, ports_);
    if (!opened) {
      fail_start(app, opened.error());
      return;
    }
    stream_ = std::move(*opened);
  }
  // Old samples and target are replaced before the flag is set, because callbacks may append from
  // then on. The flag precedes play so that the first blocks are kept.
  stream_->cells.samples->lock_even_if_poisoned()->clear();
  *stream_->cells.level_target->lock_even_if_poisoned() = app;
  stream_->cells.recording->exchange(true);
  if (auto played = stream_->stream->play(); !played) {
    stream_->cells.recording->exchange(false);
    stream_.reset();
    fail_start(app, "stream play: " + played.error());
    return;
  }
  pending_error_.reset();
  write_stderr_line("[capture] recording at " + std::to_string(stream_->sample_rate) + " Hz");
  recording_ = true;
}

CaptureReply CaptureMachine::stop() {
  if (!stream_ || !recording_) {
    // The reason for a failed start is given once; another stop after that answers "not
    // recording".
    std::string error = pending_error_.value_or("not recording");
    pending_error_.reset();
    return fail(std::move(error));
  }
  // The flag is still set, so callbacks go on appending while this thread sleeps.
  std::this_thread::sleep_for(kStopTail);
  return finish_recording();
}

void CaptureMachine::replace_failed_stream() {
  if (stream_ && stream_->holds_error()) reopen();
}

CaptureReply CaptureMachine::finish_recording() {
  recording_ = false;
  // Cleared before the pause, so blocks that arrive from here on are dropped.
  stream_->cells.recording->exchange(false);
  (void)stream_->stream->pause();
  std::vector<float> samples = std::exchange(*stream_->cells.samples->lock_even_if_poisoned(), {});
  const std::optional<std::string> error = *stream_->cells.last_error->lock_even_if_poisoned();
  if (!error) return Recording{std::move(samples), stream_->sample_rate};
  // Samples gathered before the error are still returned; the error stays with the stream for
  // replace_failed_stream to find.
  if (!samples.empty()) {
    write_stderr_line("[capture] stream error mid-dictation (" + *error + "); keeping " +
                      std::to_string(samples.size()) + " samples");
    return Recording{std::move(samples), stream_->sample_rate};
  }
  return fail("the microphone stopped (" + *error + "); check it is plugged in");
}

void CaptureMachine::idle_check() {
  if (recording_) return;
  auto device = host_.default_input_device();
  if (!device) {
    // If reopening fails, the stream is null and later checks without a device do nothing.
    if (stream_) reopen();
    return;
  }
  auto name = device->name();
  device.reset();
  if (!stream_) {
    if (name) stream_ = prepare_microphone(host_, ports_);
    return;
  }
  if (stream_->holds_error() || !name || *name != stream_->device_name) reopen();
}

}  // namespace wordwhirl
