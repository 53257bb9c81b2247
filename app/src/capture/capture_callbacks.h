#pragma once
// The microphone stream's callbacks: blocks of interleaved samples become
// mono samples of the recording, and at most every 60 ms the level of the
// newest block goes to the bar; stream errors are logged and kept.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "capture/capture_cells.h"

namespace wordwhirl {

inline constexpr std::chrono::milliseconds kLevelInterval{60};

float sample_to_float(float sample);
float sample_to_float(std::int16_t sample);
float sample_to_float(std::uint16_t sample);

// What the data callback keeps for the life of its stream.
struct DataCallbackState {
  std::uint16_t channels = 1;  // at least 1
  CaptureCells cells;
  std::chrono::steady_clock::time_point last_level_time;
};

// min(1, 8 x RMS) of the block's mono values (0 for none).
float level_of(std::span<const float> mono);

// Handles one block that arrived at `now`.
template <class Sample>
void capture_on_data(DataCallbackState& state, std::span<const Sample> block,
                     std::chrono::steady_clock::time_point now);

void capture_on_error(const CaptureCells& cells, const std::string& description);

}  // namespace wordwhirl
