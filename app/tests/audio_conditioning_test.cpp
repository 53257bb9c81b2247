// Resampling keeps a tone's frequency and a constant's level at every common
// capture rate; trimming keeps the speech plus its margins.
#include "capture/audio_conditioning.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace {

using wordwhirl::resample_to_rate;
using wordwhirl::trim_silence;

// Builds signals whose right answer can be worked out by hand and checks the resampler and the
// silence trimmer against it. The resampling tests send tones and constants through the
// conversion, then measure the level of one frequency by correlation or the energy that is left.
// The trimming tests put loud samples at known places in a silent buffer and compare the start and
// length of the range that comes back.
std::vector<float> tone(double hz, uint32_t rate, size_t n, float amplitude = 0.5f) {
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i)
    out[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz * i / rate));
  return out;
}

// Correlation with a reference sine and cosine: the amplitude of `hz` in `x`.
double amplitude_at(const std::vector<float>& x, double hz, uint32_t rate, size_t skip) {
  // Both sums are needed because the phase of the tone in the output isn't known: the root of
  // their squares is the same for every phase.
  double s = 0, c = 0;
  // Leaves out `skip` samples at each end, where a filter lacks neighbours. The buffer has to be
  // longer than twice that.
  for (size_t i = skip; i + skip < x.size(); ++i) {
    s += x[i] * std::sin(2 * std::numbers::pi * hz * i / rate);
    c += x[i] * std::cos(2 * std::numbers::pi * hz * i / rate);
  }
  const double count = static_cast<double>(x.size() - 2 * skip);
  // A sine squared averages one half, so a tone of 0.5 gives a sum of 0.25 per sample, and the
  // factor 2 brings back 0.5.
  return 2.0 * std::sqrt(s * s + c * c) / count;
}

TEST(Resample, ToneKeepsItsFrequencyAndLengthFromEachRate) {
  for (uint32_t rate : {8000u, 44100u, 48000u}) {
    const size_t n = rate;  // one second
    const std::vector<float> out = resample_to_rate(tone(440.0, rate, n), rate, 16000);
    EXPECT_EQ(out.size(), static_cast<size_t>(std::llround(16000.0 * n / rate))) << rate;
    // Skipping 400 at each end leaves 15200 samples, or 0.95 s. That is 418 whole cycles of 440 Hz
    // and 836 of 880 Hz, so neither tone leaks into the other's measurement.
    EXPECT_NEAR(amplitude_at(out, 440.0, 16000, 400), 0.5, 0.01) << rate;
    EXPECT_LT(amplitude_at(out, 880.0, 16000, 400), 0.01) << rate;
  }
}

TEST(Resample, ConstantStaysConstantUpToTheEnds) {
  const std::vector<float> out = resample_to_rate(std::vector<float>(4800, 0.5f), 48000, 16000);
  ASSERT_EQ(out.size(), 1600u);
  // At the ends a filter has fewer samples to weigh; unless the weights are evened out there, the
  // first and last values would sink below 0.5.
  for (float v : out) ASSERT_NEAR(v, 0.5f, 1e-5f);
}

TEST(Resample, FrequenciesAboveTheNewNyquistAreRemoved) {
  // The new rate carries at most 8000 Hz. Without a low-pass filter the 12000 Hz tone would come
  // back as 4000 Hz, with a root mean square near 0.35.
  const std::vector<float> out = resample_to_rate(tone(12000.0, 48000, 48000), 48000, 16000);
  double energy = 0;
  for (size_t i = 200; i + 200 < out.size(); ++i) energy += out[i] * out[i];
  EXPECT_LT(std::sqrt(energy / (out.size() - 400)), 0.01);
}

TEST(Resample, DegenerateInputs) {
  const std::vector<float> one = {0.25f};
  EXPECT_EQ(resample_to_rate(one, 48000, 16000), one);  // m rounds to 0
  EXPECT_TRUE(resample_to_rate({}, 48000, 16000).empty());
  const std::vector<float> same = tone(100, 16000, 50);
  EXPECT_EQ(resample_to_rate(same, 16000, 16000), same);
  EXPECT_EQ(resample_to_rate(same, 0, 16000), same);        // no rate: nothing to convert
  EXPECT_EQ(resample_to_rate(same, 8000, 0).size(), 100u);  // falls back to 16000 Hz
}

TEST(Trim, SilenceSpeechSilence) {
  const uint32_t rate = 16000;
  std::vector<float> audio(rate * 2, 0.0f);
  // One loud 20 ms frame at 1.0 s.
  for (size_t i = 16000; i < 16320; ++i) audio[i] = 0.5f;
  const auto range = trim_silence(audio, rate);
  // The margin is 0.2 s, 3200 samples on each side: the range starts at 12800 and is 6720 long.
  EXPECT_EQ(range.start, 16000u - 3200u);
  EXPECT_EQ(range.length, 320u + 2 * 3200u);
}

TEST(Trim, EdgesAndQuietBuffers) {
  const uint32_t rate = 16000;
  std::vector<float> silence(rate, 0.0f);
  EXPECT_EQ(trim_silence(silence, rate).length, silence.size());
  // A buffer without a loud frame comes back whole, not empty.
  std::vector<float> faint(rate, 0.0029f);
  EXPECT_EQ(trim_silence(faint, rate).length, faint.size());
  EXPECT_EQ(trim_silence({}, rate).length, 0u);

  std::vector<float> early(rate, 0.0f);
  for (size_t i = 0; i < 640; ++i) early[i] = 0.3f;
  const auto range = trim_silence(early, rate);
  EXPECT_EQ(range.start, 0u);
  // The speech starts at sample 0, so there is no room for a margin before it and only the one
  // after it is added.
  EXPECT_EQ(range.length, 640u + 3200u);

  // Below 100 Hz each frame is one sample.
  std::vector<float> tiny = {0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                             0.9f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The loud sample is at index 20, so the range runs from 10 to 30, both included: 21 samples.
  const auto r = trim_silence(tiny, 50);  // margin 10 samples
  EXPECT_EQ(r.start, 10u);
  EXPECT_EQ(r.length, 21u);
}

}  // namespace
