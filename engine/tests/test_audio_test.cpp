// The fixture's test audio: spoken text from espeak-ng and sox at 16 kHz,
// kept in the build's cache and read back the same; tones, noise bursts and
// silence of the asked length and shape.
#include "test_audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

namespace {

// Works on the half-open range [begin, end), which must lie within `samples`. An empty range gives
// 0 instead of dividing by zero.
double rms(const std::vector<float>& samples, size_t begin, size_t end) {
    double sum = 0.0;
    for (size_t i = begin; i < end; ++i) sum += double(samples[i]) * samples[i];
    return end > begin ? std::sqrt(sum / double(end - begin)) : 0.0;
}

TEST(TestAudio, SpeechIsMadeOnceAndKept) {
    const std::vector<float> first = fixture::speech("Hello world, this is a dictation test.");
    const double seconds = double(first.size()) / fixture::kTestSampleRate;
    EXPECT_GT(seconds, 1.0);
    EXPECT_LT(seconds, 5.0);
    float peak = 0.0f;
    for (float v : first) {
        ASSERT_TRUE(std::isfinite(v));
        peak = std::max(peak, std::fabs(v));
    }
    EXPECT_LE(peak, 1.0f);
    EXPECT_GT(rms(first, 0, first.size()), 0.01) << "speech is audible";
    EXPECT_TRUE(std::filesystem::is_directory(fixture::audio_cache_folder()));
    EXPECT_EQ(fixture::speech("Hello world, this is a dictation test."), first) << "the cached copy is the same";
    // A cache that ignored the text would return the first clip here.
    EXPECT_NE(fixture::speech("Goodbye.").size(), first.size());
}

TEST(TestAudio, TonesBurstsAndSilence) {
    const std::vector<float> tone = fixture::tone(440.0, 0.5, 0.25f);
    ASSERT_EQ(tone.size(), 8000u);
    int crossings = 0;
    // A sample of exactly 0 counts as non-negative, so passing through it is one crossing, not
    // two.
    for (size_t i = 1; i < tone.size(); ++i) crossings += (tone[i - 1] < 0.0f) != (tone[i] < 0.0f) ? 1 : 0;
    EXPECT_NEAR(crossings, 440, 2) << "two crossings a period over half a second";
    // A sine of amplitude A has an RMS of A / sqrt(2), here about 0.177.
    EXPECT_NEAR(rms(tone, 0, tone.size()), 0.25 / std::sqrt(2.0), 1e-3);

    EXPECT_EQ(fixture::silence(0.25), std::vector<float>(4000, 0.0f));

    const std::vector<float> bursts = fixture::bursts(3, 0.1, 0.2, 0.5f);
    ASSERT_EQ(bursts.size(), 3u * (1600 + 3200));
    for (size_t b = 0; b < 3; ++b) {
        // Each period is 0.1 s of noise and 0.2 s of gap: 1600 + 3200 samples at 16 kHz.
        const size_t start = b * 4800;
        // Noise spread evenly over [-0.5, 0.5] has an RMS of 0.5 / sqrt(3), about 0.289; the
        // margin covers the scatter of 1600 random samples.
        EXPECT_NEAR(rms(bursts, start, start + 1600), 0.5 / std::sqrt(3.0), 0.02) << "burst " << b;
        // The gap has to be exact zeros, as any other sample would lift the RMS above 0.
        EXPECT_EQ(rms(bursts, start + 1600, start + 4800), 0.0) << "gap " << b;
    }
}

}  // namespace
