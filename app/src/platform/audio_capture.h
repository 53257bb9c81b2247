#pragma once
// The microphone: the system's default capture device, its default input
// configuration, and input streams that deliver blocks of interleaved
// samples on the capture library's own thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "platform/result.h"

namespace wordwhirl::platform {

enum class SampleFormat { F32, I16, U16, Other };

struct InputConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
  std::string format_name;  // the library's name of the format, such as "s24le"
};

// One block of interleaved samples in the stream's format.
using SampleBlock = std::variant<std::span<const float>, std::span<const std::int16_t>,
                                 std::span<const std::uint16_t>>;

struct InputCallbacks {
  // Called with every block while the stream plays.
  std::function<void(const SampleBlock& block)> data;
  // Called with the library's description of an error of the running stream.
  std::function<void(const std::string& description)> error;
};

// An open input stream, created paused. Dropping it ends its callbacks
// (none runs once the destructor returns) and releases the device.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual Outcome play() = 0;
  virtual Outcome pause() = 0;
};

class CaptureDevice {
 public:
  virtual ~CaptureDevice() = default;
  // The device's friendly name.
  virtual Result<std::string> name() = 0;
  virtual Result<InputConfig> default_input_config() = 0;
  virtual Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config,
                                                                  InputCallbacks callbacks) = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // The default capture device; null when the system has none (or no sound
  // server answers).
  virtual std::unique_ptr<CaptureDevice> default_input_device() = 0;
};

// The process's audio host (the platform library linked in provides it).
AudioHost& audio_host();

}  // namespace wordwhirl::platform
