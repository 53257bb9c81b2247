/*
 * Opens the default input device and ties its callbacks to the cells that the returned stream also
 * holds. Opening checks the device, its configuration and its sample format in turn and returns
 * the first failure as text. The prepare function wraps this for callers that only need a stream
 * or null, and logs the outcome.
 */
#include "capture/capture_stream.h"

#include <chrono>

#include "base/log_line.h"
#include "capture/capture_callbacks.h"

namespace wordwhirl {

namespace {

platform::InputCallbacks callbacks_for(std::uint16_t channels, const CaptureCells& cells) {
  // Copies of the callback share this one state, so the time of the last level survives between
  // blocks.
  auto state = std::make_shared<DataCallbackState>();
  state->channels = channels;
  // Copying the cells copies shared pointers, so the callbacks and the stream work on the same
  // samples, flag and error.
  state->cells = cells;
  state->last_level_time = std::chrono::steady_clock::now();
  platform::InputCallbacks callbacks;
  callbacks.data = [state](const platform::SampleBlock& block) {
    const auto now = std::chrono::steady_clock::now();
    // The block's sample type selects the matching instantiation of capture_on_data.
    std::visit([&](auto samples) { capture_on_data(*state, samples, now); }, block);
  };
  callbacks.error = [cells](const std::string& description) {
    capture_on_error(cells, description);
  };
  return callbacks;
}

bool is_supported(platform::SampleFormat format) {
  return format == platform::SampleFormat::F32 || format == platform::SampleFormat::I16 ||
         format == platform::SampleFormat::U16;
}

}  // namespace

bool CaptureStream::holds_error() const {
  auto error = cells.last_error->lock();
  // A poisoned lock counts as an error, so such a stream gets replaced too.
  return !error || (*error)->has_value();
}

Result<std::unique_ptr<CaptureStream>> open_capture_stream(platform::AudioHost& host,
                                                           const CapturePorts& ports) {
  auto device = host.default_input_device();
  if (!device) return fail(kNoMicrophone);
  auto name = device->name();
  auto config = device->default_input_config();
  if (!config) return fail("default input config: " + config.error());
  // The mono mix steps through a block by the channel count and divides by it, so 0 must not get
  // past this point.
  if (config->channels == 0) {
    return fail(
        "the default input device reports no audio channels; choose another input device in the "
        "system sound settings");
  }
  if (!is_supported(config->format))
    return fail("unsupported sample format " + config->format_name);

  auto opened = std::make_unique<CaptureStream>();
  // Must come before callbacks_for, which copies the cells; ports set later would not reach the
  // callbacks.
  opened->cells.ports = ports;
  auto stream = device->build_input_stream(*config, callbacks_for(config->channels, opened->cells));
  if (!stream) return fail("build input stream: " + stream.error());
  opened->stream = std::move(*stream);
  // A name that cannot be read does not stop the stream from opening.
  opened->device_name = name ? *name : std::string();
  opened->sample_rate = config->sample_rate;
  return opened;
}

std::unique_ptr<CaptureStream> prepare_microphone(platform::AudioHost& host,
                                                  const CapturePorts& ports) {
  auto opened = open_capture_stream(host, ports);
  if (!opened) {
    // The reason is only logged here; a later start with no stream opens again and reports its own
    // failure.
    write_stderr_line("[capture] mic not ready: " + opened.error());
    return nullptr;
  }
  write_stderr_line("[capture] mic ready: " + (*opened)->device_name + " at " +
                    std::to_string((*opened)->sample_rate) + " Hz (paused)");
  return std::move(*opened);
}

}  // namespace wordwhirl
