// Construction of the log-mel front end: the configuration check and the
// work it admits, the analysis window and where it sits, the Slaney
// filterbank (known values, peaks, areas), the band limits and the twiddle
// tables.
#include "blocks/frontend/mel_frontend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "base/log.h"
#include "blocks/frontend/frontend_limits.h"
#include "blocks/frontend/mel_filterbank.h"

namespace {

// The processor time this process has used, in seconds.
double processor_seconds() {
    // This clock adds up the time of all the process's threads, so a difference of two readings
    // measures work done and not time waited.
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + 1e-9 * double(now.tv_nsec);
}

using auralis::MelFrontend;
using auralis::MelFrontendConfig;

// Fields not named here keep their defaults, so the tests below also depend on the default hop,
// sample rate, band count and band edges unless they set their own.
MelFrontendConfig config_with(int32_t n_fft, int32_t win_length, const std::string& window,
                              const std::string& pad_mode = "reflect") {
    MelFrontendConfig config;
    config.n_fft = n_fft;
    config.win_length = win_length;
    config.window = window;
    config.pad_mode = pad_mode;
    return config;
}

// Many cases here are meant to be refused, so log output is discarded while a test runs. TearDown
// replaces the discarding sink after each test, so the setting does not outlast it.
class QuietLog : public ::testing::Test {
protected:
    void SetUp() override { auralis::set_log_sink(auralis::log_discard, nullptr); }
    void TearDown() override { auralis::set_log_sink(nullptr, nullptr); }
};

using MelFrontendConfigCheck = QuietLog;

// Each case changes the default configuration, and the first case pins that the defaults
// themselves are admitted. A refusal in a later case therefore comes from its own change.
TEST_F(MelFrontendConfigCheck, RefusesSettingsTheFrontEndCannotBeBuiltFrom) {
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas in the table cannot capture anything.
        void (*change)(MelFrontendConfig&);
        auralis_status expected;
    };
    const std::vector<Case> cases = {
        {"defaults", [](MelFrontendConfig&) {}, AURALIS_STATUS_OK},
        {"zero mel bands", [](MelFrontendConfig& c) { c.num_mels = 0; }, AURALIS_STATUS_GGUF_LOAD_ERROR},
        {"negative sample rate", [](MelFrontendConfig& c) { c.sample_rate = -16000; }, AURALIS_STATUS_GGUF_LOAD_ERROR},
        {"zero n_fft", [](MelFrontendConfig& c) { c.n_fft = 0; }, AURALIS_STATUS_GGUF_LOAD_ERROR},
        {"zero window", [](MelFrontendConfig& c) { c.win_length = 0; }, AURALIS_STATUS_GGUF_LOAD_ERROR},
        {"zero hop", [](MelFrontendConfig& c) { c.hop_length = 0; }, AURALIS_STATUS_GGUF_LOAD_ERROR},
        {"transform shorter than the window", [](MelFrontendConfig& c) { c.n_fft = 256; },
         AURALIS_STATUS_GGUF_LOAD_ERROR},
        {"window as long as the transform", [](MelFrontendConfig& c) { c.win_length = 512; }, AURALIS_STATUS_OK},
        {"transform of 2^24 samples", [](MelFrontendConfig& c) { c.n_fft = 1 << 24; }, AURALIS_STATUS_GGUF_LOAD_ERROR},
        {"transform past the ceiling of 2^16",
         [](MelFrontendConfig& c) {
             // The window grows along with the transform, to half its length, so the case stays
             // within the limit of four windows and tests the ceiling on length alone.
             c.n_fft = 131072;
             c.win_length = 65536;
         },
         AURALIS_STATUS_GGUF_LOAD_ERROR},
        {"transform at the ceiling, four windows long, at a hop of a second",
         [](MelFrontendConfig& c) {
             // 65536 is exactly four times 16384, so this sits on both limits at once; the long
             // hop keeps the work per second low enough to be admitted.
             c.n_fft = 65536;
             c.win_length = 16384;
             c.hop_length = 16000;
         },
         AURALIS_STATUS_OK},
        {"transform at the ceiling at a 10 ms hop: 128 bands over 32769 bins a hundred times a second",
         [](MelFrontendConfig& c) {
             // The same transform and window as the case before, but at the default hop: 128 *
             // 32769 * 100 is about 419 million weighted bins per second, so the work is what gets
             // it refused.
             c.n_fft = 65536;
             c.win_length = 16384;
         },
         AURALIS_STATUS_GGUF_LOAD_ERROR},
        {"transform over four windows long", [](MelFrontendConfig& c) { c.n_fft = 2048; },
         AURALIS_STATUS_GGUF_LOAD_ERROR},
        {"transform four windows long", [](MelFrontendConfig& c) { c.n_fft = 1600; }, AURALIS_STATUS_OK},
        {"empty band", [](MelFrontendConfig& c) { c.f_min = c.f_max = 4000.0f; }, AURALIS_STATUS_GGUF_LOAD_ERROR},
        {"inverted band", [](MelFrontendConfig& c) { c.f_min = 8000.0f, c.f_max = 20.0f; },
         AURALIS_STATUS_GGUF_LOAD_ERROR},
        {"NaN band edge", [](MelFrontendConfig& c) { c.f_max = std::numeric_limits<float>::quiet_NaN(); },
         AURALIS_STATUS_GGUF_LOAD_ERROR},
        {"band above Nyquist", [](MelFrontendConfig& c) { c.f_max = 12000.0f; }, AURALIS_STATUS_OK},
        {"ready filterbank of the right size", [](MelFrontendConfig& c) { c.mel_filterbank.assign(128 * 257, 0.5f); },
         AURALIS_STATUS_OK},
        {"ready filterbank ignores the band edges",
         [](MelFrontendConfig& c) {
             // Equal band edges are refused when the filterbank has to be computed, as the empty
             // band case shows. A ready table makes them irrelevant.
             c.mel_filterbank.assign(128 * 257, 0.5f);
             c.f_min = c.f_max = 0.0f;
         },
         AURALIS_STATUS_OK},
        {"ready filterbank one row short", [](MelFrontendConfig& c) { c.mel_filterbank.assign(127 * 257, 0.5f); },
         AURALIS_STATUS_GGUF_LOAD_ERROR},
        {"ready filterbank with rows of n_fft bins",
         [](MelFrontendConfig& c) { c.mel_filterbank.assign(128 * 512, 0.5f); }, AURALIS_STATUS_GGUF_LOAD_ERROR},
    };
    for (const Case& c : cases) {
        // Built anew for every case, so that no change carries over to the next one.
        MelFrontendConfig config;
        c.change(config);
        EXPECT_EQ(auralis::mel_frontend_config_check(config, "test"), c.expected) << c.what;
    }
}

// The costliest front ends the check admits still compute a second of audio
// in less than a second of processor time, here on one thread of the
// sanitizer build (the process's own clock, which other work on a busy machine
// does not advance): for each
// kind of transform length (Whisper's 400, a power of two, primes, the
// longest), the most bands it is admitted with, at the shortest hop, over a
// filterbank that weighs every bin.
TEST_F(MelFrontendConfigCheck, ASecondOfAudioAtTheCeilingsTakesUnderASecond) {
    std::vector<float> second(16000);
    for (size_t i = 0; i < second.size(); ++i) second[i] = 0.1f * std::sin(0.05f * float(i));
    // Sorted from short to long, so the first hop admitted in the search below is the shortest one
    // for that band count.
    const int32_t hops[] = {1, 2, 5, 10, 20, 40, 80, 160, 320, 800, 1600, 4000, 8000, 16000};
    for (int32_t n_fft : {400, 512, 1031, 2039, 65536}) {
        MelFrontendConfig config = config_with(n_fft, n_fft, "hann_periodic", "constant");
        bool admitted = false;
        // Tries the largest band count with every hop before halving it, so the search settles on
        // the most bands first and then on their shortest hop. The loop variable is halved once
        // more after a hit; the admitted setting is the one left in config.
        for (int32_t bands = auralis::kFrontendMaxBands; bands >= 1 && !admitted; bands /= 2) {
            config.num_mels = bands;
            // The table must match the band count, so it is rebuilt for each attempt. No weight is
            // zero, which leaves no bins that a band could skip.
            config.mel_filterbank.assign(size_t(bands) * size_t(n_fft / 2 + 1), 0.01f);
            for (int32_t hop : hops) {
                config.hop_length = hop;
                admitted = auralis::mel_frontend_config_check(config, "test") == AURALIS_STATUS_OK;
                if (admitted) break;
            }
        }
        // Without an admitted setting there is nothing to time, and the front end must not be
        // built from a refused configuration.
        ASSERT_TRUE(admitted) << "n_fft " << n_fft;
        const MelFrontend frontend(config);
        std::vector<float> features;
        int32_t bands = 0, frames = 0;
        // The clock starts after construction, so building the window and the tables is not part
        // of the measured time.
        const double start = processor_seconds();
        ASSERT_EQ(frontend.compute(second.data(), second.size(), features, bands, frames, 1, 0), AURALIS_STATUS_OK);
        const double seconds = processor_seconds() - start;
        EXPECT_LT(seconds, 1.0) << "n_fft " << n_fft << ", " << bands << " bands, hop " << config.hop_length << ": "
                                << frames << " frames";
        std::printf("n_fft %d, %d bands, hop %d: %d frames in %.3f s\n", n_fft, bands, config.hop_length, frames,
                    seconds);
    }
}

// A short clip padded to a window computes the whole window: Whisper's 30 s
// at 80 or 128 bands fits the window ceiling, a thousand bands over it do not.
TEST_F(MelFrontendConfigCheck, WindowsOfShortClipsFitTheirCeiling) {
    // 480000 samples are 30 s at 16 kHz, or 3000 hops of 160. Only the band count varies: 128
    // bands make 384000 values, 1024 bands about 3.07 million.
    const auto window = [](int32_t bands) {
        return auralis::check_frontend_window("test", "stt.frontend.n_samples", 480000, 160, 400, bands);
    };
    EXPECT_EQ(window(80), AURALIS_STATUS_OK);
    EXPECT_EQ(window(128), AURALIS_STATUS_OK);
    EXPECT_EQ(window(1024), AURALIS_STATUS_GGUF_LOAD_ERROR);
    // Length alone can also break the ceiling: 1000 s are 100000 hops, which at 80 bands make 8
    // million values.
    EXPECT_EQ(auralis::check_frontend_window("test", "stt.frontend.n_samples", 16000 * 1000, 160, 400, 80),
              AURALIS_STATUS_GGUF_LOAD_ERROR);
}

TEST(MelFrontendWindow, FormulaAndPlacementFollowTheWindowName) {
    struct Case {
        const char* window;
        int32_t n_fft;
        int32_t win;
        // The index counts from the start of the window, not of the transform, so the loop below
        // subtracts the offset before calling it.
        double (*value)(int32_t i, int32_t win);
    };
    auto periodic_hann = [](int32_t i, int32_t win) { return 0.5 - 0.5 * std::cos(2.0 * M_PI * i / win); };
    auto symmetric_hann = [](int32_t i, int32_t win) { return 0.5 - 0.5 * std::cos(2.0 * M_PI * i / (win - 1)); };
    auto periodic_hamming = [](int32_t i, int32_t win) { return 0.54 - 0.46 * std::cos(2.0 * M_PI * i / win); };
    const std::vector<Case> cases = {
        {"hann_periodic", 400, 400, periodic_hann},
        {"hann_symmetric", 400, 400, symmetric_hann},
        {"hann", 512, 400, symmetric_hann},
        {"hamming", 512, 400, symmetric_hann},  // only "hamming_periodic" selects Hamming
        {"anything", 512, 400, symmetric_hann},
        {"hamming_periodic", 512, 400, periodic_hamming},
        {"hann_periodic", 512, 401, periodic_hann},  // odd slack: the extra zero goes at the end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.window << " n_fft=" << c.n_fft << " win=" << c.win);
        const MelFrontend fe(config_with(c.n_fft, c.win, c.window));
        ASSERT_EQ(fe.analysis_window.size(), static_cast<size_t>(c.n_fft));
        // Integer division rounds the offset down: 512 - 401 leaves 111 zeros, 55 before the
        // window and 56 after it.
        const int32_t offset = (c.n_fft - c.win) / 2;
        for (int32_t i = 0; i < c.n_fft; ++i) {
            const bool inside = i >= offset && i < offset + c.win;
            const double expected = inside ? c.value(i - offset, c.win) : 0.0;
            ASSERT_NEAR(fe.analysis_window[i], expected, 1e-15) << i;
        }
    }
}

TEST(MelFrontendWindow, ShortWindowSitsAtEntries56To455) {
    const MelFrontend fe(config_with(512, 400, "hann_periodic"));
    EXPECT_EQ(fe.analysis_window[55], 0.0);
    EXPECT_EQ(fe.analysis_window[56], 0.0);  // the periodic Hann window starts at 0
    EXPECT_GT(fe.analysis_window[57], 0.0);
    // Entry 200 of 400 is the middle of the window, where the cosine is -1 and the value reaches
    // 1.
    EXPECT_NEAR(fe.analysis_window[56 + 200], 1.0, 1e-15);
    // The last window entry tells the periodic form from the symmetric one, which would be 0 here.
    EXPECT_GT(fe.analysis_window[455], 0.0);
    EXPECT_EQ(fe.analysis_window[456], 0.0);
}

TEST(MelFrontendWindow, GivenValuesStartAtZeroOnlyWithoutPadding) {
    struct Case {
        const char* pad_mode;
        int32_t offset;
    };
    std::vector<float> values(400);
    // The values are all different and none is zero, so a shift by a single entry shows up, and so
    // does a window value lost to the zeros around it.
    for (size_t i = 0; i < values.size(); ++i) values[i] = 1.0f + static_cast<float>(i);
    // Only the exact name "none" moves the values to entry 0; an unknown name such as "other" is
    // placed like the padded modes, at (512 - 400) / 2 = 56.
    for (const Case& c : std::vector<Case>{{"none", 0}, {"reflect", 56}, {"constant", 56}, {"other", 56}}) {
        SCOPED_TRACE(c.pad_mode);
        MelFrontendConfig config = config_with(512, 400, "hann_periodic", c.pad_mode);
        config.window_values = values;
        const MelFrontend fe(config);
        for (int32_t i = 0; i < 512; ++i) {
            const bool inside = i >= c.offset && i < c.offset + 400;
            ASSERT_EQ(fe.analysis_window[i], inside ? values[i - c.offset] : 0.0f) << i;
        }
    }
}

TEST(MelFrontendWindow, FewerGivenValuesFillOnlyTheirOwnEntries) {
    MelFrontendConfig config = config_with(512, 400, "hann", "none");
    // Three values for a window of 400: the remaining entries must stay zero and not be filled
    // from the named formula.
    config.window_values = {0.25f, 0.5f, 0.75f};
    const MelFrontend fe(config);
    EXPECT_EQ(fe.analysis_window[2], 0.75);
    for (int32_t i = 3; i < 512; ++i) ASSERT_EQ(fe.analysis_window[i], 0.0) << i;
}

// The symmetric formula divides by the window length less one, which is 0 / 0 for one sample, so
// this length needs its own result of 1. The offset is (4 - 1) / 2 = 1, which puts it at entry 1.
TEST(MelFrontendWindow, OneSampleSymmetricWindowIsOneNotNaN) {
    const MelFrontend fe(config_with(4, 1, "hann_symmetric"));
    EXPECT_EQ(fe.analysis_window, (std::vector<double>{0.0, 1.0, 0.0, 0.0}));
}

// Checks the two conversions against fixed numbers in both directions, since a mere round trip
// would miss an error they share. The value for 1000 Hz lies one rounding step below 15, well
// within the tolerance.
TEST(MelFilterbank, SlaneyScaleKnownPoints) {
    struct Case {
        double hz;
        double mel;
    };
    for (const Case& c : std::vector<Case>{{0.0, 0.0},
                                           {500.0, 7.5},
                                           {1000.0, 14.999999999999998},
                                           {4000.0, 35.163760314616646},
                                           {8000.0, 45.245640471924965}}) {
        EXPECT_NEAR(auralis::slaney_hz_to_mel(c.hz), c.mel, 1e-12) << c.hz;
        EXPECT_NEAR(auralis::slaney_mel_to_hz(c.mel), c.hz, 1e-9) << c.mel;
    }
}

// The weight of the second band at 2000 Hz shows how the table comes about: the falling side gives
// (3675.768 - 2000) / (3675.768 - 1688.908) = 0.8434, and the height 2 / (3675.768 - 754.094) =
// 6.845e-4, together 5.774e-4.
TEST(MelFilterbank, SmallConfigurationValueByValue) {
    // 16 kHz, n_fft 16 (bins every 1000 Hz), three bands from 0 to 8000 Hz;
    // band edges 0, 754.094, 1688.908, 3675.768, 8000 Hz.
    const std::vector<std::vector<double>> expected = {
        {0.0, 8.726899697e-04, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
        {0.0, 1.800702584e-04, 5.773577611e-04, 2.328244563e-04, 0.0, 0.0, 0.0, 0.0, 0.0},
        {0.0, 0.0, 4.961884240e-05, 2.091180137e-04, 2.931409457e-04, 2.198557093e-04, 1.465704729e-04, 7.328523643e-05,
         0.0},
    };
    std::vector<float> out;
    auralis::mel_filterbank_build(16000, 16, 3, 0.0, 8000.0, out);
    // Three bands of 16 / 2 + 1 = 9 bins each, stored row after row.
    ASSERT_EQ(out.size(), 27u);
    for (size_t m = 0; m < 3; ++m) {
        for (size_t k = 0; k < 9; ++k) {
            // The relative part allows for rounding to float; the small absolute part keeps the
            // tolerance above zero where the expected weight is 0.
            EXPECT_NEAR(out[m * 9 + k], expected[m][k], 1e-12 + 1e-6 * expected[m][k]) << m << "," << k;
        }
    }
}

// The long transform makes the bins narrow, about 1.95 Hz at 16 kHz, so that sampled triangles
// come close to their ideal peak and area. The edges are worked out with the library's own scale
// functions, which the known-points test pins separately.
TEST(MelFilterbank, TrianglesPeakAtTheirCentresAndHaveUnitArea) {
    struct Case {
        int32_t sample_rate;
        int32_t n_fft;
        int32_t num_mels;
        double f_min;
        double f_max;
    };
    for (const Case& c : std::vector<Case>{
             {16000, 8192, 40, 0.0, 8000.0}, {16000, 8192, 64, 125.0, 7600.0}, {24000, 8192, 32, 20.0, 12000.0}}) {
        SCOPED_TRACE(testing::Message() << c.num_mels << " bands " << c.f_min << ".." << c.f_max);
        std::vector<float> out;
        auralis::mel_filterbank_build(c.sample_rate, c.n_fft, c.num_mels, c.f_min, c.f_max, out);
        const int32_t bins = c.n_fft / 2 + 1;
        const double bin_hz = static_cast<double>(c.sample_rate) / c.n_fft;
        const double mel_lo = auralis::slaney_hz_to_mel(c.f_min);
        const double mel_step = (auralis::slaney_hz_to_mel(c.f_max) - mel_lo) / (c.num_mels + 1);
        for (int32_t m = 0; m < c.num_mels; ++m) {
            const double left = auralis::slaney_mel_to_hz(mel_lo + m * mel_step);
            const double centre = auralis::slaney_mel_to_hz(mel_lo + (m + 1) * mel_step);
            const double right = auralis::slaney_mel_to_hz(mel_lo + (m + 2) * mel_step);
            int32_t peak = 0;
            double area = 0.0;
            for (int32_t k = 0; k < bins; ++k) {
                const float w = out[static_cast<size_t>(m) * bins + k];
                ASSERT_GE(w, 0.0f);
                // The strict comparison keeps the first of several equal bins.
                if (w > out[static_cast<size_t>(m) * bins + peak]) peak = k;
                // Weight times bin width, summed over the row, approximates the area under the
                // triangle.
                area += w * bin_hz;
            }
            // The true centre usually falls between two bins, so the highest sampled weight may
            // lie up to one bin away and slightly below 2 / (right - left). The tolerances here
            // and below allow for that.
            EXPECT_LE(std::abs(peak * bin_hz - centre), bin_hz) << "band " << m;
            EXPECT_NEAR(out[static_cast<size_t>(m) * bins + peak], 2.0 / (right - left), 0.05 * 2.0 / (right - left))
                << "band " << m;
            EXPECT_NEAR(area, 1.0, 0.03) << "band " << m;
        }
    }
}

// The start is rounded down to a multiple of four, and the end is one past the last non-zero
// weight: 6..21 gives 4 and 22, a single weight at 31 gives 28 and 32. An all-zero row gets 0 and
// 0, which makes an empty range.
TEST(MelFrontendBands, LimitsCoverExactlyTheNonZeroWeights) {
    // Rows of 32 bins: weights at 6..21, a single weight at 0, one at 31, an
    // all-zero row, and a NaN that counts as non-zero.
    constexpr int32_t kBins = 33;
    MelFrontendConfig config = config_with(64, 64, "hann");
    config.num_mels = 5;
    config.mel_filterbank.assign(5 * kBins, 0.0f);
    for (int32_t k = 6; k <= 21; ++k) config.mel_filterbank[0 * kBins + k] = 0.1f;
    config.mel_filterbank[1 * kBins + 0] = 1.0f;
    config.mel_filterbank[2 * kBins + 31] = 1.0f;
    // Counting NaN as non-zero keeps it inside the limits 8 and 10, so a sum over that range still
    // includes it.
    config.mel_filterbank[4 * kBins + 9] = std::numeric_limits<float>::quiet_NaN();
    const MelFrontend fe(config);
    EXPECT_EQ(fe.n_bins, kBins);
    EXPECT_EQ(fe.band_start, (std::vector<int32_t>{4, 0, 28, 0, 8}));
    EXPECT_EQ(fe.band_end, (std::vector<int32_t>{22, 1, 32, 0, 10}));
}

// Bands whose triangle starts above the last bin at 8000 Hz get no weight at all. Their limits
// must be 0 and 0, while every other row needs a start divisible by four and a range that is not
// empty.
TEST(MelFrontendBands, RowsAboveTheLastBinAreEmpty) {
    MelFrontendConfig config;
    config.num_mels = 64;
    config.f_max = 16000.0f;  // twice the Nyquist frequency of 16 kHz audio
    const MelFrontend fe(config);
    int32_t empty_rows = 0;
    for (int32_t m = 0; m < 64; ++m) {
        bool all_zero = true;
        for (int32_t k = 0; k < fe.n_bins; ++k) all_zero = all_zero && fe.filterbank[m * fe.n_bins + k] == 0.0f;
        if (all_zero) {
            ++empty_rows;
            EXPECT_EQ(fe.band_start[m], 0) << m;
            EXPECT_EQ(fe.band_end[m], 0) << m;
        } else {
            EXPECT_EQ(fe.band_start[m] % 4, 0) << m;
            EXPECT_GT(fe.band_end[m], fe.band_start[m]) << m;
        }
    }
    // Makes sure the configuration really produced empty rows; otherwise the checks for them above
    // would pass without having run.
    EXPECT_GT(empty_rows, 0);
    EXPECT_GT(fe.band_end[0], 0);
}

// For powers of two the tables stay empty. Other lengths, odd ones included, get one entry per
// sample of the transform, with entry j holding the angle 2 * pi * j / n_fft.
TEST(MelFrontendTwiddles, BuiltOnlyForLengthsThatAreNotPowersOfTwo) {
    struct Case {
        int32_t n_fft;
        size_t table_size;
    };
    for (const Case& c : std::vector<Case>{{512, 0}, {256, 0}, {400, 400}, {480, 480}, {401, 401}}) {
        // A window of 256 fits the shortest transform listed, so one window length serves all the
        // cases.
        const MelFrontend fe(config_with(c.n_fft, 256, "hann"));
        ASSERT_EQ(fe.twiddle_cos.size(), c.table_size) << c.n_fft;
        ASSERT_EQ(fe.twiddle_sin.size(), c.table_size) << c.n_fft;
        for (size_t j = 0; j < c.table_size; ++j) {
            // Exact equality: each entry must be the double result rounded once to float, so a
            // table whose rounding errors build up from entry to entry would not pass.
            ASSERT_EQ(fe.twiddle_cos[j], static_cast<float>(std::cos(2.0 * M_PI * j / c.n_fft))) << j;
            ASSERT_EQ(fe.twiddle_sin[j], static_cast<float>(std::sin(2.0 * M_PI * j / c.n_fft))) << j;
        }
    }
}

TEST(MelFrontendFilterbank, ReadyFilterbankReplacesTheComputedOne) {
    MelFrontendConfig config = config_with(16, 16, "hann");
    config.num_mels = 2;
    // Two rows of 16 / 2 + 1 = 9 weights. They do not form triangles, so they cannot be mistaken
    // for a computed filterbank, and they must come through without scaling or reordering.
    config.mel_filterbank = {1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 8, 7, 6, 5, 4, 3, 2, 1};
    const MelFrontend fe(config);
    EXPECT_EQ(fe.filterbank, config.mel_filterbank);
}

}  // namespace
