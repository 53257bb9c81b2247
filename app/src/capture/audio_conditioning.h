// Brings a recording to the engine's sample rate and cuts the silence around
// the speech. Both are pure functions that never fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace wordwhirl {

// Windowed-sinc resampling (Blackman window, cut-off at 0.9 of the lower
// Nyquist frequency) from `input_rate` to `output_rate`. An input rate of 0
// says nothing about the samples, so they are returned unchanged; an output
// rate of 0 falls back to 16000 Hz with a log line.
std::vector<float> resample_to_rate(std::span<const float> samples, uint32_t input_rate,
                                    uint32_t output_rate);

// The part of `samples` from 200 ms before the first loud 20 ms frame to
// 200 ms after the last one; the whole input when nothing is loud.
struct SampleRange {
  size_t start = 0;
  size_t length = 0;
};
SampleRange trim_silence(std::span<const float> samples, uint32_t rate);

}  // namespace wordwhirl
