// The Kaldi-style filterbank front end against a plain double-precision
// reference written from the formulas, with and without low-frame-rate
// stacking and CMVN; its HTK triangles; the configuration check; the edges.
#include "blocks/frontend/kaldi_fbank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "base/log.h"
#include "fft_reference.h"

namespace {

using auralis::KaldiFbankConfig;

// SenseVoice-like settings: 80 bands, 25 ms windows every 10 ms, 7 frames
// stacked every 6.
KaldiFbankConfig settings(int32_t lfr_m = 7, int32_t lfr_n = 6) {
    KaldiFbankConfig c;
    c.num_mels = 80;
    c.sample_rate = 16000;
    c.win_length = 400;
    c.hop_length = 160;
    c.lfr_m = lfr_m;
    c.lfr_n = lfr_n;
    // The width of a stacked row must be bands times stacked frames, 80 x 7 = 560 by default; the
    // configuration check refuses another width.
    c.feature_dim = 80 * lfr_m;
    return c;
}

// Takes its argument by value, so the caller's settings survive unless they are moved in. The init
// call fills in the transform size, the window and the mel banks that kaldi_fbank works from.
KaldiFbankConfig built(KaldiFbankConfig source) {
    KaldiFbankConfig config;
    auralis::kaldi_fbank_init(config, std::move(source));
    return config;
}

namespace reference {

// 1127 ln(1 + f/700) puts 1000 Hz at about 1000 mel; hz() below is its exact inverse.
double mel(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }
double hz(double m) { return 700.0 * (std::exp(m / 1127.0) - 1.0); }

// Triangle m at frequency f, peak 1 at its centre.
double triangle(int32_t m, double f, double low, double high, int32_t mels) {
    // N triangles need N + 2 edges, evenly spaced in mel, hence N + 1 steps. The centre of one
    // triangle is the left edge of the next.
    const double step = (mel(high) - mel(low)) / (mels + 1);
    const double left = hz(mel(low) + m * step);
    const double centre = hz(mel(low) + (m + 1) * step);
    const double right = hz(mel(low) + (m + 2) * step);
    // Excluding the edges themselves also keeps a frequency outside the triangle from getting a
    // negative weight.
    if (f <= left || f >= right) return 0.0;
    // The edges are spaced in mel, but the slopes are straight lines in Hz. Slopes drawn in mel
    // would give different weights between the edges.
    return f <= centre ? (f - left) / (centre - left) : (right - f) / (right - centre);
}

// Log filterbank energies, frames x mels, row-major.
std::vector<double> log_energies(const KaldiFbankConfig& c, const std::vector<float>& x, int32_t& frames) {
    // The smallest power of two that holds the window: 400 gives 512, and 512 stays 512.
    int32_t fft_size = 1;
    while (fft_size < c.win_length) fft_size *= 2;
    // The length is tested first because the subtraction is unsigned and would wrap for a short
    // clip. Only whole windows count: 559 samples give one frame, 560 give two.
    frames = x.size() < static_cast<size_t>(c.win_length)
                 ? 0
                 : static_cast<int32_t>((x.size() - c.win_length) / c.hop_length + 1);
    std::vector<double> out;
    for (int32_t t = 0; t < frames; ++t) {
        std::vector<double> s(c.win_length);
        double mean = 0.0;
        for (int32_t i = 0; i < c.win_length; ++i) {
            // The optional factor brings samples in the range -1 to 1 to the scale of 16-bit
            // integers.
            s[i] = x[static_cast<size_t>(t) * c.hop_length + i] * (c.upscale_samples ? 32768.0 : 1.0);
            mean += s[i] / c.win_length;
        }
        // The mean is taken out of each frame on its own, before the pre-emphasis, which would
        // otherwise pass a part of the constant offset on to the spectrum.
        for (double& v : s) v -= mean;
        std::vector<double> emphasised(c.win_length);
        // Written to a second vector because each value needs its predecessor from before the
        // emphasis. The first sample has none and uses itself, which leaves 0.03 of it.
        for (int32_t i = 0; i < c.win_length; ++i) emphasised[i] = s[i] - 0.97 * (i > 0 ? s[i - 1] : s[0]);
        // Longer than the window: the samples past win_length stay zero and pad the frame to the
        // transform size.
        std::vector<double> frame(fft_size, 0.0);
        for (int32_t i = 0; i < c.win_length; ++i) {
            // The divisor win_length - 1 makes the window symmetric, with 0.08 at both ends. It
            // needs a window of at least two samples.
            const double hamming = 0.54 - 0.46 * std::cos(2.0 * M_PI * i / (c.win_length - 1));
            frame[i] = emphasised[i] * hamming;
        }
        const std::vector<double> power = fft_reference::naive_power(frame);
        for (int32_t m = 0; m < c.num_mels; ++m) {
            double e = 0.0;
            for (size_t k = 0; k < power.size(); ++k) {
                // Bin k lies at k x sample_rate / fft_size, so 31.25 Hz apart for 16000 and 512.
                // The bands run from 20 Hz to half the sample rate.
                e += triangle(m, static_cast<double>(k) * c.sample_rate / fft_size, 20.0, c.sample_rate / 2.0,
                              c.num_mels) *
                     power[k];
            }
            // The floor of 2^-23 keeps the logarithm finite for a band without energy; it gives
            // about -15.94.
            out.push_back(std::log(std::max(e, std::ldexp(1.0, -23))));
        }
    }
    return out;
}

// Stacked rows with CMVN when switched on.
std::vector<double> features(const KaldiFbankConfig& c, const std::vector<float>& x, int32_t& rows) {
    int32_t frames = 0;
    const std::vector<double> energies = log_energies(c, x, frames);
    // Rounded up, so a last row that is only partly filled still counts: 98 frames at an advance
    // of 6 give (98 + 5) / 6 = 17 rows.
    rows = frames == 0 ? 0 : (frames + c.lfr_n - 1) / c.lfr_n;
    std::vector<double> out;
    for (int32_t r = 0; r < rows; ++r) {
        for (int32_t k = 0; k < c.lfr_m; ++k) {
            // The window of frames is centred on the row's own frame and clamped at both ends.
            // With 7 frames, row 0 asks for -3 to 3 and gets 0, 0, 0, 0, 1, 2, 3.
            const int32_t q = std::clamp(r * c.lfr_n + k - (c.lfr_m - 1) / 2, 0, frames - 1);
            for (int32_t m = 0; m < c.num_mels; ++m) {
                // The column within the stacked row, read before the push. It is right only while
                // feature_dim equals stacked frames times bands, since each row then adds exactly
                // that many values.
                const size_t column = out.size() % c.feature_dim;
                double v = energies[static_cast<size_t>(q) * c.num_mels + m];
                // The shift is added first and the sum is scaled; the other order would give
                // different features.
                if (c.apply_cmvn) v = (v + c.cmvn_shift[column]) * c.cmvn_scale[column];
                out.push_back(v);
            }
        }
    }
    return out;
}

}  // namespace reference

TEST(KaldiFbank, MatchesThePlainReference) {
    struct Case {
        const char* what;
        std::function<void(KaldiFbankConfig&)> change;
        // Largest absolute error allowed. The CMVN case gets more room because its scale
        // multiplies the error of the log energy as well.
        double tolerance;
    };
    const std::vector<Case> cases = {
        {"one frame per row", [](KaldiFbankConfig& c) { c = settings(1, 1); }, 2e-4},
        {"stacked 7 every 6", [](KaldiFbankConfig&) {}, 2e-4},
        {"stacked 5 every 3", [](KaldiFbankConfig& c) { c = settings(5, 3); }, 2e-4},
        {"16-bit scale", [](KaldiFbankConfig& c) { c.upscale_samples = true; }, 2e-4},
        {"CMVN",
         [](KaldiFbankConfig& c) {
             c.apply_cmvn = true;
             c.cmvn_shift = fft_reference::random_signal(c.feature_dim, 1, 10.0f);
             c.cmvn_scale = fft_reference::random_signal(c.feature_dim, 2, 2.0f);
         },
         1e-3},
        {"window of a power of two",
         [](KaldiFbankConfig& c) {
             c.win_length = 512;
             c.num_mels = 40;
             c.feature_dim = 40 * c.lfr_m;
         },
         2e-4},
    };
    // 6000 samples make 36 frames with the 400-sample window, so the default stacking gives 6
    // rows, with repeated edge frames among them.
    const std::vector<float> x = fft_reference::random_signal(6000, 77, 0.5f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KaldiFbankConfig source = settings();
        c.change(source);
        // The reference reads the built configuration, not the source, because init has moved the
        // CMVN vectors out of what it was given.
        const KaldiFbankConfig config = built(source);
        int32_t rows = 0;
        const std::vector<double> want = reference::features(config, x, rows);
        std::vector<float> got;
        ASSERT_EQ(auralis::kaldi_fbank(config, x.data(), x.size(), got), rows);
        // Must hold before the loop, which indexes `want` by the size of `got`.
        ASSERT_EQ(got.size(), want.size());
        double worst = 0.0;
        for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
        EXPECT_LE(worst, c.tolerance);
    }
}

TEST(KaldiFbank, StacksFramesWithTheEdgeFramesRepeated) {
    // 16000 samples: 98 frames, 17 rows of 7 frames advancing by 6.
    const std::vector<float> x = fft_reference::random_signal(16000, 3, 0.5f);
    const KaldiFbankConfig single = built(settings(1, 1));
    const KaldiFbankConfig stacked = built(settings(7, 6));
    // The unstacked rows are the frames themselves. Stacking only copies them, so the comparison
    // below is exact, without a tolerance.
    std::vector<float> frames;
    std::vector<float> rows;
    // (16000 - 400) / 160 is 97.5, cut to 97, plus the first frame: 98.
    ASSERT_EQ(auralis::kaldi_fbank(single, x.data(), x.size(), frames), 98);
    ASSERT_EQ(auralis::kaldi_fbank(stacked, x.data(), x.size(), rows), 17);
    ASSERT_EQ(rows.size(), 17u * 560u);
    struct Case {
        int32_t row;
        std::vector<int32_t> frames;
    };
    // Row 16 starts at 16 x 6 - 3 = 93 and would reach frame 99; the last frame is 97, so 97 fills
    // the last three slots.
    for (const Case& c : std::vector<Case>{
             {0, {0, 0, 0, 0, 1, 2, 3}}, {1, {3, 4, 5, 6, 7, 8, 9}}, {16, {93, 94, 95, 96, 97, 97, 97}}}) {
        for (int32_t k = 0; k < 7; ++k) {
            for (int32_t m = 0; m < 80; ++m) {
                ASSERT_EQ(rows[c.row * 560 + k * 80 + m], frames[c.frames[k] * 80 + m])
                    << "row " << c.row << " slot " << k << " band " << m;
            }
        }
    }
}

TEST(KaldiFbank, ClipsShorterThanOneFrameGiveNoRows) {
    const KaldiFbankConfig config = built(settings());
    struct Case {
        size_t samples;
        bool null_pointer;
        int32_t rows;
    };
    // 560 samples give two frames but still one row; 1360 give 7 frames, and (7 + 5) / 6 = 2 rows.
    // A null pointer gives no rows whatever the sample count says.
    for (const Case& c : std::vector<Case>{{399, false, 0},
                                           {0, false, 0},
                                           {16000, true, 0},
                                           {400, false, 1},
                                           {559, false, 1},
                                           {560, false, 1},
                                           {1360, false, 2}}) {
        const std::vector<float> x = fft_reference::random_signal(c.samples, 4, 0.5f);
        // Starts with stale values, so a call that makes no rows must also empty the output.
        std::vector<float> out(5, 1.0f);
        const int32_t rows = auralis::kaldi_fbank(config, c.null_pointer ? nullptr : x.data(), x.size(), out);
        EXPECT_EQ(rows, c.rows) << c.samples;
        EXPECT_EQ(out.size(), static_cast<size_t>(c.rows) * 560u) << c.samples;
        // The row count is worked out from the number of samples alone and cannot know about a
        // null pointer, so that case is left out.
        if (!c.null_pointer) EXPECT_EQ(auralis::kaldi_fbank_rows(config, c.samples), c.rows) << c.samples;
    }
}

TEST(KaldiFbank, RowCountIsKnownFromTheSampleCountAlone) {
    // 10^8 samples: 624,998 frames; a row advance past every frame count
    // still gives one row.
    const KaldiFbankConfig config = built(settings(7, 6));
    // (624998 + 5) / 6 is 104167 after rounding down.
    EXPECT_EQ(auralis::kaldi_fbank_rows(config, 100000000), 104167);
    KaldiFbankConfig wide = settings(7, 6);
    // The largest 32-bit value: rounding up by adding the advance to the frame count would
    // overflow in 32-bit arithmetic.
    wide.lfr_n = 2147483647;
    EXPECT_EQ(auralis::kaldi_fbank_rows(built(wide), 100000000), 1);
}

TEST(KaldiFbank, ConstantClipGivesTheFeaturesOfSilence) {
    const KaldiFbankConfig config = built(settings());
    const std::vector<float> constant(4000, 0.3f);
    const std::vector<float> silence(4000, 0.0f);
    std::vector<float> a;
    std::vector<float> b;
    auralis::kaldi_fbank(config, constant.data(), constant.size(), a);
    auralis::kaldi_fbank(config, silence.data(), silence.size(), b);
    // Removing each frame's mean leaves the constant clip with no energy above the floor, so both
    // clips land on the same floor value and can be compared exactly.
    EXPECT_EQ(a, b);
    // The literal is 2^-23, the energy floor.
    EXPECT_FLOAT_EQ(b[0], std::log(1.1920929e-07f));
}

TEST(KaldiFbank, SixteenBitScaleRaisesLogEnergiesByLnOf2To30) {
    KaldiFbankConfig scaled = settings(1, 1);
    scaled.upscale_samples = true;
    const std::vector<float> x = fft_reference::random_signal(4000, 12, 0.5f);
    std::vector<float> plain_out;
    std::vector<float> scaled_out;
    auralis::kaldi_fbank(built(settings(1, 1)), x.data(), x.size(), plain_out);
    auralis::kaldi_fbank(built(scaled), x.data(), x.size(), scaled_out);
    ASSERT_EQ(plain_out.size(), scaled_out.size());
    for (size_t i = 0; i < plain_out.size(); ++i) {
        // Samples scaled by 2^15 raise the power by 2^30, so each log energy grows by 30 ln 2,
        // about 20.79. This holds only where neither energy sits on the floor, which is why the
        // clip is noise and not silence.
        ASSERT_NEAR(scaled_out[i] - plain_out[i], std::log(32768.0 * 32768.0), 1e-3) << i;
    }
}

TEST(KaldiFbank, CmvnShiftsAndScalesEveryColumn) {
    KaldiFbankConfig with_cmvn = settings(3, 2);
    with_cmvn.apply_cmvn = true;
    // Every column gets its own shift and scale, so a column mixed up with its neighbour shows.
    // Column 3 becomes (v + 1.5) / 4.
    for (int32_t d = 0; d < with_cmvn.feature_dim; ++d) {
        with_cmvn.cmvn_shift.push_back(0.5f * d);
        with_cmvn.cmvn_scale.push_back(1.0f / (1 + d));
    }
    const std::vector<float> x = fft_reference::random_signal(4000, 13, 0.5f);
    std::vector<float> plain_out;
    std::vector<float> cmvn_out;
    const int32_t rows = auralis::kaldi_fbank(built(settings(3, 2)), x.data(), x.size(), plain_out);
    ASSERT_EQ(auralis::kaldi_fbank(built(with_cmvn), x.data(), x.size(), cmvn_out), rows);
    for (int32_t r = 0; r < rows; ++r) {
        // 240 is 80 bands times the 3 stacked frames of these settings.
        for (int32_t d = 0; d < 240; ++d) {
            const float v = plain_out[r * 240 + d];
            ASSERT_FLOAT_EQ(cmvn_out[r * 240 + d], (v + 0.5f * d) * (1.0f / (1 + d))) << r << "," << d;
        }
    }
}

TEST(KaldiFbankInit, ComputesTablesAndTakesOverTheCmvnVectors) {
    struct Case {
        int32_t win_length;
        int32_t fft_size;
    };
    // The transform size is the next power of two, with an exact power kept as it is: 512 stays
    // 512, 513 goes to 1024, and a window of 1 gives a transform of 1.
    for (const Case& c : std::vector<Case>{{400, 512}, {512, 512}, {513, 1024}, {1, 1}, {2, 2}, {3, 4}}) {
        KaldiFbankConfig source = settings();
        source.win_length = c.win_length;
        source.apply_cmvn = true;
        source.cmvn_shift.assign(560, 1.0f);
        source.cmvn_scale.assign(560, 2.0f);
        const KaldiFbankConfig config = built(std::move(source));
        SCOPED_TRACE(c.win_length);
        EXPECT_EQ(config.fft_size, c.fft_size);
        // Each band has a weight for each bin from zero to half the sample rate, so fft_size / 2 +
        // 1 of them: 257 for 512, or 20560 values for 80 bands.
        EXPECT_EQ(config.mel_banks.size(), 80u * (c.fft_size / 2 + 1));
        EXPECT_EQ(config.window.size(), static_cast<size_t>(c.win_length));
        EXPECT_EQ(config.cmvn_shift.size(), 560u);
        EXPECT_EQ(config.cmvn_scale.size(), 560u);
        EXPECT_TRUE(source.cmvn_shift.empty());
        EXPECT_TRUE(source.cmvn_scale.empty());
        EXPECT_EQ(config.apply_cmvn, true);
    }
    const KaldiFbankConfig config = built(settings());
    for (int32_t i = 0; i < 400; ++i) {
        ASSERT_FLOAT_EQ(config.window[i], static_cast<float>(0.54 - 0.46 * std::cos(2.0 * M_PI * i / 399))) << i;
    }
    // With a single sample the window formula would divide by zero, so the window has to be a
    // plain 1.
    EXPECT_EQ(built([] {
                  KaldiFbankConfig c = settings();
                  c.win_length = 1;
                  return c;
              }())
                  .window,
              std::vector<float>{1.0f});
}

TEST(HtkMelBanks, MatchTheTrianglesOfTheFormula) {
    struct Case {
        int32_t sample_rate;
        int32_t fft_size;
        int32_t mels;
        float low;
        float high;
        // The upper edge the banks must really use: a `high` of zero or below means half the
        // sample rate, so -1 at 8000 Hz gives 4000.
        double high_used;
    };
    for (const Case& c : std::vector<Case>{{16000, 512, 80, 20.0f, 0.0f, 8000.0},
                                           {16000, 512, 40, 20.0f, 7000.0f, 7000.0},
                                           {8000, 256, 23, 64.0f, -1.0f, 4000.0}}) {
        SCOPED_TRACE(c.mels);
        const std::vector<float> banks = auralis::htk_mel_banks(c.sample_rate, c.fft_size, c.mels, c.low, c.high);
        const int32_t bins = c.fft_size / 2 + 1;
        ASSERT_EQ(banks.size(), static_cast<size_t>(c.mels) * bins);
        for (int32_t m = 0; m < c.mels; ++m) {
            for (int32_t k = 0; k < bins; ++k) {
                const double f = static_cast<double>(k) * c.sample_rate / c.fft_size;
                // The weights are stored band after band, `bins` values each, so band m starts at
                // m x bins.
                ASSERT_NEAR(banks[m * bins + k], reference::triangle(m, f, c.low, c.high_used, c.mels), 1e-6)
                    << m << "," << k;
            }
        }
    }
}

// The refusals below are expected, so their log lines are discarded. The sink is set for the whole
// program rather than for one call, and TearDown puts the default back for the tests that follow.
class KaldiFbankConfigCheck : public ::testing::Test {
protected:
    void SetUp() override { auralis::set_log_sink(auralis::log_discard, nullptr); }
    void TearDown() override { auralis::set_log_sink(nullptr, nullptr); }
};

TEST_F(KaldiFbankConfigCheck, RefusesWhatWouldReadOrWriteOutOfBounds) {
    struct Case {
        const char* what;
        std::function<void(KaldiFbankConfig&)> change;
        auralis_status expected;
    };
    // Where a window is allowed depends on the hop as well: 65536 samples pass with a hop of 16000
    // but are refused with the default hop of 160, while 65537 are refused by the length alone.
    const std::vector<Case> cases = {
        {"plain settings", [](auto&) {}, AURALIS_STATUS_OK},
        {"CMVN off ignores empty vectors", [](auto& c) { c.apply_cmvn = false; }, AURALIS_STATUS_OK},
        {"CMVN with full vectors",
         [](auto& c) {
             c.apply_cmvn = true;
             c.cmvn_shift.assign(560, 0.0f);
             c.cmvn_scale.assign(560, 1.0f);
         },
         AURALIS_STATUS_OK},
        {"CMVN with empty vectors", [](auto& c) { c.apply_cmvn = true; }, AURALIS_STATUS_GGUF_LOAD_ERROR},
        {"CMVN with a short shift",
         [](auto& c) {
             c.apply_cmvn = true;
             // 80 is the width of one unstacked frame, while the vectors must cover all 560
             // columns of a stacked row.
             c.cmvn_shift.assign(80, 0.0f);
             c.cmvn_scale.assign(560, 1.0f);
         },
         AURALIS_STATUS_GGUF_LOAD_ERROR},
        {"CMVN with a long scale",
         [](auto& c) {
             c.apply_cmvn = true;
             c.cmvn_shift.assign(560, 0.0f);
             // One value too many is refused too: the length must match exactly, not just suffice.
             c.cmvn_scale.assign(561, 1.0f);
         },
         AURALIS_STATUS_GGUF_LOAD_ERROR},
        {"row narrower than the stacked frames", [](auto& c) { c.feature_dim = 559; }, AURALIS_STATUS_GGUF_LOAD_ERROR},
        {"zero bands", [](auto& c) { c.num_mels = 0; }, AURALIS_STATUS_GGUF_LOAD_ERROR},
        {"zero hop", [](auto& c) { c.hop_length = 0; }, AURALIS_STATUS_GGUF_LOAD_ERROR},
        {"zero stacking", [](auto& c) { c.lfr_m = 0; }, AURALIS_STATUS_GGUF_LOAD_ERROR},
        {"zero advance", [](auto& c) { c.lfr_n = 0; }, AURALIS_STATUS_GGUF_LOAD_ERROR},
        {"window past the transform ceiling of 2^16", [](auto& c) { c.win_length = 65537; },
         AURALIS_STATUS_GGUF_LOAD_ERROR},
        {"window at the transform ceiling, at a hop of a second",
         [](auto& c) {
             c.win_length = 65536;
             c.hop_length = 16000;
         },
         AURALIS_STATUS_OK},
        {"window at the transform ceiling at a 10 ms hop", [](auto& c) { c.win_length = 65536; },
         AURALIS_STATUS_GGUF_LOAD_ERROR},
        {"window at the end of the 32-bit range", [](auto& c) { c.win_length = 2147483647; },
         AURALIS_STATUS_GGUF_LOAD_ERROR},
        {"zero window", [](auto& c) { c.win_length = 0; }, AURALIS_STATUS_GGUF_LOAD_ERROR},
        {"zero sample rate", [](auto& c) { c.sample_rate = 0; }, AURALIS_STATUS_GGUF_LOAD_ERROR},
    };
    for (const Case& c : cases) {
        // Each case starts from valid settings and changes only what it names, so the refusal can
        // be traced to that change. The check runs on the plain settings, before init would
        // compute tables from them.
        KaldiFbankConfig config = settings();
        c.change(config);
        EXPECT_EQ(auralis::kaldi_fbank_config_check(config, "test"), c.expected) << c.what;
    }
}

}  // namespace
