/*
 * Resampling computes each output sample as a weighted mean of the input samples around its
 * position, with weights from a table built once per call. Silence trimming measures the loudness
 * of short frames, compares them with a threshold taken from the loudest one, and returns a range
 * instead of copying samples. The two share no state.
 */
#include "capture/audio_conditioning.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>

namespace wordwhirl {
namespace {

constexpr int kPhases = 512;
constexpr uint32_t kFallbackRate = 16000;

// Converting an out-of-range double to an integer is undefined in C++, so the limits are tested
// first; NaN fails this comparison and becomes 0.
uint64_t saturate_to_u64(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

int64_t saturate_to_i64(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

// Row p, tap k: the kernel at offset (k - half_taps) - p / 512 input samples.
struct KernelTable {
  int64_t half_taps = 0;
  int64_t taps = 0;
  std::vector<float> values;

  const float* row(int64_t phase) const { return values.data() + phase * taps; }
};

KernelTable build_kernel(double bandwidth) {
  // The kernel widens as the bandwidth falls: 0.9 gives a radius of 17.8 and 37 taps, 0.3 gives
  // 53.3 and 109 taps.
  const double radius = 16.0 / bandwidth;
  KernelTable table;
  table.half_taps = saturate_to_i64(std::ceil(radius));
  table.taps = 2 * table.half_taps + 1;
  table.values.assign(static_cast<size_t>((kPhases + 1) * table.taps), 0.0f);
  const double pi = std::numbers::pi;
  for (int64_t p = 0; p <= kPhases; ++p) {
    for (int64_t l = -table.half_taps; l <= table.half_taps; ++l) {
      const double x = static_cast<double>(l) - static_cast<double>(p) * (1.0 / kPhases);
      // The window formula is periodic and would rise again beyond the radius, so those taps keep
      // their 0.
      if (std::fabs(x) >= radius) continue;
      const double bx = bandwidth * x;
      // The quotient is 0/0 at the centre, where its limit is 1.
      const double sinc = std::fabs(bx) < 1e-12 ? 1.0 : std::sin(pi * bx) / (pi * bx);
      const double theta = (x / radius + 1.0) * pi;
      const double window = 0.42 - 0.5 * std::cos(theta) + 0.08 * std::cos(2.0 * theta);
      table.values[static_cast<size_t>(p * table.taps + l + table.half_taps)] =
          static_cast<float>(window * sinc);
    }
  }
  return table;
}

float resample_one(std::span<const float> input, const KernelTable& kernel, double position) {
  const int64_t n = static_cast<int64_t>(input.size());
  int64_t base = saturate_to_i64(std::floor(position));
  uint64_t phase = saturate_to_u64(std::round((position - static_cast<double>(base)) * kPhases));
  // A fraction that rounds up to a full step belongs to the next sample: position 3.9995 gives
  // phase 512, which becomes base 4, phase 0.
  if (phase >= kPhases) {
    phase = 0;
    base += 1;
  }
  const float* row = kernel.row(static_cast<int64_t>(phase));
  float sum = 0.0f;
  float acc = 0.0f;
  for (int64_t k = 0; k < kernel.taps; ++k) {
    const int64_t j = base - kernel.half_taps + k;
    if (j < 0 || j >= n) continue;
    sum += row[k];
    acc += input[static_cast<size_t>(j)] * row[k];
  }
  // Dividing by the weights actually used keeps a constant signal constant, also at the ends of
  // the input where taps are skipped.
  if (std::fabs(sum) > 1e-6f) return acc / sum;
  // With almost no weight in reach, the nearest input sample stands in; this needs a non-empty
  // input.
  return input[static_cast<size_t>(std::clamp<int64_t>(base, 0, n - 1))];
}

}  // namespace

std::vector<float> resample_to_rate(std::span<const float> samples, uint32_t input_rate,
                                    uint32_t output_rate) {
  if (output_rate == 0) {
    std::fprintf(stderr, "[capture] sample rate 0 requested; resampling to %u Hz instead\n",
                 kFallbackRate);
    output_rate = kFallbackRate;
  }
  const std::vector<float> copy(samples.begin(), samples.end());
  if (samples.empty() || input_rate == 0 || input_rate == output_rate) return copy;

  const double n = static_cast<double>(samples.size());
  const uint64_t m = saturate_to_u64(std::round(static_cast<double>(output_rate) * n / input_rate));
  // An input too short for one output sample comes back unchanged: one sample from 48000 to 16000
  // Hz rounds to 0.
  if (m == 0) return copy;

  // Derived from the rounded count, so the outputs spread evenly over the whole input. For 48000
  // samples from 48000 to 16000 Hz, the step is 3 and the bandwidth 0.3.
  const double step = n / static_cast<double>(m);
  const double bandwidth = 2.0 * (0.5 * 0.9 * std::min(1.0, 1.0 / step));
  const KernelTable kernel = build_kernel(bandwidth);

  std::vector<float> out(m);
  for (uint64_t i = 0; i < m; ++i)
    out[i] = resample_one(samples, kernel, static_cast<double>(i) * step);
  return out;
}

SampleRange trim_silence(std::span<const float> samples, uint32_t rate) {
  const size_t n = samples.size();
  const SampleRange whole{0, n};
  size_t frame = rate / 50;
  // Below 50 Hz the division gives 0, and the frame loop would never advance.
  if (frame < 2) frame = 1;
  const size_t margin = rate / 5;

  std::vector<float> rms;
  for (size_t start = 0; start < n; start += frame) {
    const size_t count = std::min(frame, n - start);
    float squares = 0.0f;
    for (size_t i = start; i < start + count; ++i) squares += samples[i] * samples[i];
    rms.push_back(std::sqrt(squares / static_cast<float>(count)));
  }

  float loudest = 0.0f;
  for (float v : rms) {
    if (!std::isnan(v)) loudest = std::max(loudest, v);
  }
  // The threshold follows the recording: a loudest frame of 0.5 gives 0.025, while one of 0.04
  // gives the floor of 0.003. A frame whose RMS is NaN never counts as loud.
  const float threshold = std::max(0.05f * loudest, 0.003f);

  auto loud = [&](float v) { return v >= threshold; };
  const auto first = std::find_if(rms.begin(), rms.end(), loud);
  if (first == rms.end()) return whole;
  const auto last = std::find_if(rms.rbegin(), rms.rend(), loud);

  const size_t first_frame = static_cast<size_t>(first - rms.begin());
  const size_t last_frame = rms.size() - 1 - static_cast<size_t>(last - rms.rbegin());
  // Compares before subtracting because size_t would wrap. At 16000 Hz a frame is 320 samples and
  // the margin 3200, so first loud frame 20 starts the range at 3200 and frame 5 at 0.
  const size_t start = first_frame * frame > margin ? first_frame * frame - margin : 0;
  const size_t end = std::min(n, (last_frame + 1) * frame + margin);
  return SampleRange{start, end - start};
}

}  // namespace wordwhirl
