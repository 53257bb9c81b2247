// The GigaAM front end against a plain double-precision reference of its
// math (the window at the start of each frame, a textbook DFT, the
// filterbank, the clamped natural logarithm) for transform lengths that take
// every path of the recursive transform, its frame count rule, the clamps,
// and the thread count's independence.
#include "arch/gigaam/gigaam_mel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "fixture/gguf_fixture.h"

namespace {

using auralis::gigaam::GigaamMelConfig;

std::vector<float> random(size_t n, uint32_t seed, float scale, float offset = 0.0f) {
    return fixture::fill_values(fixture::Fill::random(seed, scale, offset), n);
}

GigaamMelConfig config(int32_t mels, int32_t n_fft, int32_t win, int32_t hop, uint32_t seed = 1) {
    // A real signal of n_fft points has n_fft / 2 + 1 distinct bins: 257 for 512, and 13 for the
    // odd length 25. The filterbank holds that many weights per band and is drawn from the next
    // seed, so it does not repeat the window's values.
    const size_t bins = size_t(n_fft / 2 + 1);
    return auralis::gigaam::gigaam_mel_config(mels, n_fft, win, hop, random(size_t(win), seed, 0.5f, 0.5f),
                                              random(size_t(mels) * bins, seed + 1, 0.5f, 0.5f));
}

// Band-major [mels][frames] features of the same math in double precision.
std::vector<double> reference(const GigaamMelConfig& c, const std::vector<float>& x) {
    // Integer division drops a partial last hop: 1200 samples with a window of 400 and a hop of
    // 160 give 800 / 160 + 1 = 6 frames. The clip must hold at least one window.
    const int32_t frames = (int32_t(x.size()) - c.win_length) / c.hop_length + 1;
    std::vector<double> out(size_t(c.n_mels) * size_t(frames));
    std::vector<double> frame(size_t(c.n_fft)), power(size_t(c.n_bins));
    for (int32_t t = 0; t < frames; ++t) {
        // The window fills just the first win_length entries, so the rest must be zero when the
        // transform is longer.
        std::fill(frame.begin(), frame.end(), 0.0);
        for (int32_t j = 0; j < c.win_length; ++j) {
            frame[size_t(j)] = double(c.window[size_t(j)]) * x[size_t(t * c.hop_length + j)];
        }
        // Bins above n_bins mirror the lower ones for real input and are not computed.
        for (int32_t k = 0; k < c.n_bins; ++k) {
            double re = 0.0, im = 0.0;
            for (int32_t j = 0; j < c.n_fft; ++j) {
                const double angle = 2.0 * std::numbers::pi * double(j) * double(k) / double(c.n_fft);
                re += frame[size_t(j)] * std::cos(angle);
                im -= frame[size_t(j)] * std::sin(angle);
            }
            // Power, not magnitude, goes into the filterbank; the sign chosen for im has no effect
            // on it.
            power[size_t(k)] = re * re + im * im;
        }
        for (int32_t m = 0; m < c.n_mels; ++m) {
            double energy = 0.0;
            for (int32_t k = 0; k < c.n_bins; ++k) energy += c.filterbank[size_t(m * c.n_bins + k)] * power[size_t(k)];
            // Clamping before the logarithm keeps silence finite: zero energy becomes ln(1e-9),
            // about -20.7.
            out[size_t(m) * size_t(frames) + size_t(t)] = std::log(std::clamp(energy, 1e-9, 1e9));
        }
    }
    return out;
}

TEST(GigaamMel, MatchesTheTextbookTransformForEveryPath) {
    struct Case {
        int32_t n_fft, win, hop, samples;
    };
    // 1: a single point; 12 and 400 end in odd transforms of 3 and 25; 16
    // and 512 halve down to single points; 25 is odd at the top. Windows
    // shorter than the transform leave the frame's tail zero.
    for (const Case c : {Case{1, 1, 1, 7}, Case{12, 12, 5, 40}, Case{16, 16, 8, 64}, Case{25, 20, 7, 90},
                         Case{400, 400, 160, 1200}, Case{512, 400, 160, 1200}}) {
        // Six bands with tables seeded by the transform length, so each case has a window and a
        // filterbank of its own.
        const GigaamMelConfig cfg = config(6, c.n_fft, c.win, c.hop, uint32_t(c.n_fft));
        const std::vector<float> x = random(size_t(c.samples), 3, 0.5f);
        std::vector<float> features;
        int32_t frames = 0;
        ASSERT_EQ(auralis::gigaam::gigaam_mel(cfg, x.data(), c.samples, features, frames, 2), AURALIS_STATUS_OK)
            << c.n_fft;
        const std::vector<double> want = reference(cfg, x);
        // Has to stop the test on a mismatch, because the loop below indexes both vectors by
        // want's size.
        ASSERT_EQ(features.size(), want.size()) << c.n_fft;
        EXPECT_EQ(frames, (c.samples - c.win) / c.hop + 1) << c.n_fft;
        double worst = 0.0;
        for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::fabs(features[i] - want[i]));
        // The bound is an absolute difference of natural logarithms, so it means a relative error
        // of about 1e-5 in the band energy.
        EXPECT_LT(worst, 1e-5) << "n_fft " << c.n_fft;
    }
}

TEST(GigaamMel, CountsOnlyWholeWindows) {
    const GigaamMelConfig cfg = config(4, 512, 400, 160);
    struct Case {
        int32_t samples;
        auralis_status status;
        int32_t frames;
    };
    // The cases sit on both sides of each step: 559 samples leave 159 after the first window, one
    // short of a hop, so there is 1 frame, and 560 give 2. 16000 give 15600 / 160 = 97 whole hops
    // plus one, 98. 399 do not fill one window and are refused.
    for (const Case c :
         {Case{16000, AURALIS_STATUS_OK, 98}, Case{400, AURALIS_STATUS_OK, 1}, Case{559, AURALIS_STATUS_OK, 1},
          Case{560, AURALIS_STATUS_OK, 2}, Case{399, AURALIS_STATUS_INVALID_ARGUMENT, -1}}) {
        const std::vector<float> x = random(size_t(c.samples), 4, 0.5f);
        // Both outputs start with values no success would leave, so the refused case also shows
        // that a failed call does not touch them.
        std::vector<float> features{1.0f};
        int32_t frames = -1;
        EXPECT_EQ(auralis::gigaam::gigaam_mel(cfg, x.data(), c.samples, features, frames, 0), c.status) << c.samples;
        EXPECT_EQ(frames, c.frames) << c.samples;
        EXPECT_EQ(features.size(), c.frames > 0 ? size_t(4 * c.frames) : 1u) << c.samples;
    }
    std::vector<float> features;
    int32_t frames = 0;
    // The length alone would be enough for four frames here, so the refusal is due to the null
    // pointer.
    EXPECT_EQ(auralis::gigaam::gigaam_mel(cfg, nullptr, 1000, features, frames, 1), AURALIS_STATUS_INVALID_ARGUMENT);
}

TEST(GigaamMel, ClampsSilenceAndLoudness) {
    const GigaamMelConfig cfg = config(4, 16, 16, 8);
    // Silence has zero energy in every band and must land on the lower bound; an amplitude of 1e6
    // must reach the upper one in every band.
    for (const auto& [amplitude, bound] : {std::pair{0.0f, std::log(1e-9f)}, std::pair{1e6f, std::log(1e9f)}}) {
        const std::vector<float> x(200, amplitude);
        std::vector<float> features;
        int32_t frames = 0;
        ASSERT_EQ(auralis::gigaam::gigaam_mel(cfg, x.data(), 200, features, frames, 1), AURALIS_STATUS_OK);
        // Exact equality is intended: a clamped value has to be the logarithm of the bound itself,
        // computed in float.
        for (float v : features) EXPECT_EQ(v, bound) << amplitude;
    }
}

TEST(GigaamMel, GivesTheSameFeaturesOnAnyThreadCount) {
    const GigaamMelConfig cfg = config(8, 400, 400, 160);
    const std::vector<float> x = random(16000, 5, 0.5f);
    std::vector<float> one, four, automatic;
    int32_t frames = 0;
    ASSERT_EQ(auralis::gigaam::gigaam_mel(cfg, x.data(), 16000, one, frames, 1), AURALIS_STATUS_OK);
    ASSERT_EQ(auralis::gigaam::gigaam_mel(cfg, x.data(), 16000, four, frames, 4), AURALIS_STATUS_OK);
    ASSERT_EQ(auralis::gigaam::gigaam_mel(cfg, x.data(), 16000, automatic, frames, 0), AURALIS_STATUS_OK);
    // Compared without a tolerance: dividing the 98 frames among threads must not change how any
    // one of them is computed. A thread count of 0 leaves the choice to the front end.
    EXPECT_EQ(one, four);
    EXPECT_EQ(one, automatic);
}

}  // namespace
