/*
 * While the recording flag is set, each block is mixed down to mono, appended to the shared
 * samples and, if enough time has passed, measured for the level meter. The cells are shared with
 * the thread that starts and stops recordings, so samples, target and error are each reached under
 * their own lock.
 */
#include "capture/capture_callbacks.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/log_line.h"

namespace wordwhirl {

namespace {

constexpr float kInt16Scale = 1.0f / 32768.0f;

template <class Sample>
std::vector<float> append_mono(DataCallbackState& state, std::span<const Sample> block) {
  const std::size_t channels = state.channels;
  std::vector<float> mono;
  mono.reserve(block.size() / channels + 1);
  // A poisoned lock is accepted here, so the recording goes on after an earlier failure.
  auto samples = state.cells.samples->lock_even_if_poisoned();
  for (std::size_t start = 0; start < block.size(); start += channels) {
    const std::size_t end = std::min(start + channels, block.size());
    float sum = 0.0f;
    for (std::size_t i = start; i < end; ++i) sum += sample_to_float(block[i]);
    // Divides by the full channel count even for a cut-off last group: a lone 0.6 in a stereo
    // block gives 0.3.
    const float value = sum / static_cast<float>(channels);
    samples->push_back(value);
    mono.push_back(value);
  }
  return mono;
}

void send_level(const CaptureCells& cells, float level) {
  // Copies the target out so that the port runs after the lock is released. A poisoned lock or an
  // empty target means no level is sent.
  std::optional<platform::AppHandle> target;
  {
    auto cell = cells.level_target->lock();
    if (!cell || !**cell) return;
    target = **cell;
  }
  cells.ports.send_level(*target, level);
}

}  // namespace

float sample_to_float(float sample) { return sample; }
float sample_to_float(std::int16_t sample) { return static_cast<float>(sample) * kInt16Scale; }
float sample_to_float(std::uint16_t sample) {
  // Unsigned samples have their zero at 32768, so 0 becomes -1 and 49152 becomes 0.5.
  return static_cast<float>(static_cast<int>(sample) - 32768) * kInt16Scale;
}

float level_of(std::span<const float> mono) {
  if (mono.empty()) return 0.0f;
  float squares = 0.0f;
  for (float value : mono) squares += value * value;
  const float rms = std::sqrt(squares / static_cast<float>(mono.size()));
  // Speech has a low RMS, so it is scaled up: 0.05 shows as 0.4, and 0.125 already fills the
  // meter.
  return std::min(1.0f, 8.0f * rms);
}

template <class Sample>
void capture_on_data(DataCallbackState& state, std::span<const Sample> block,
                     std::chrono::steady_clock::time_point now) {
  if (!state.cells.recording->load()) return;
  const std::vector<float> mono = append_mono(state, block);
  if (mono.empty()) return;
  // The samples are already stored at this point, so the interval thins out only the level events.
  if (now - state.last_level_time < kLevelInterval) return;
  state.last_level_time = now;
  send_level(state.cells, level_of(mono));
}

// The template's body is in this file, so other files can link only to the sample types
// instantiated here.
template void capture_on_data<float>(DataCallbackState&, std::span<const float>,
                                     std::chrono::steady_clock::time_point);
template void capture_on_data<std::int16_t>(DataCallbackState&, std::span<const std::int16_t>,
                                            std::chrono::steady_clock::time_point);
template void capture_on_data<std::uint16_t>(DataCallbackState&, std::span<const std::uint16_t>,
                                             std::chrono::steady_clock::time_point);

// A later error replaces the text of an earlier one.
void capture_on_error(const CaptureCells& cells, const std::string& description) {
  write_stderr_line("[capture] stream error: " + description);
  *cells.last_error->lock_even_if_poisoned() = description;
}

}  // namespace wordwhirl
