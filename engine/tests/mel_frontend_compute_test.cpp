// MelFrontend::compute against the plain reference on random input and on
// tones, for both transform paths, every padding and normalisation; the
// frame counts and refusals at the edges, and the count a run knows before
// it reads a sample; the same result on any number of worker threads.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "blocks/frontend/mel_frontend.h"
#include "fft_reference.h"
#include "mel_frontend_reference.h"

namespace {

using auralis::MelFrontend;
using auralis::MelFrontendConfig;

// The outcome of one compute call. The sizes start at -1, which no successful call returns, so a
// test can see that a refused call left them alone; the long-clip test expects exactly that -1 for
// its refused row.
struct Computed {
    auralis_status status = AURALIS_STATUS_OK;
    std::vector<float> values;
    int32_t mels = -1;
    int32_t frames = -1;
};

// Runs the front end into a fresh Computed, so no result carries over from an earlier call. A
// frames_out of 0 leaves the frame count to the front end's own rule, while another value asks for
// that many frames: 16000 samples per utterance give 100 frames with 0 and 101 with 101.
Computed compute(const MelFrontend& fe, const std::vector<float>& x, int32_t threads = 0, int32_t frames_out = 0) {
    Computed c;
    c.status = fe.compute(x.data(), x.size(), c.values, c.mels, c.frames, threads, frames_out);
    return c;
}

// Settings of the kinds of models that use the front end.
MelFrontendConfig parakeet_like() {
    MelFrontendConfig c;  // 128 mels, n_fft 512, window 400, hop 160, pre-emphasis 0.97
    c.pad_mode = "constant";
    return c;
}

// The transform of 400 points is not a power of two, so this record takes the mixed path where the
// 512-point one takes radix-2. The padding mode is left at its default, which is the reflecting
// one in the reference cases below.
MelFrontendConfig whisper_like() {
    MelFrontendConfig c;
    c.num_mels = 80;
    c.n_fft = 400;
    c.win_length = 400;
    c.pre_emphasis = 0.0f;
    c.window = "hann_periodic";
    c.normalize = "per_utterance";
    return c;
}

// Changes neither n_fft nor the window length, so it stays on the radix-2 path. It is the only one
// of the three base records that sets top_db, the range limit that goes with the sentence mean
// here.
MelFrontendConfig ecapa_like() {
    MelFrontendConfig c;
    c.num_mels = 80;
    c.pre_emphasis = 0.0f;
    c.window = "hamming_periodic";
    c.pad_mode = "constant";
    c.normalize = "sentence_mean";
    c.log_clamp_min = 1e-6f;
    c.top_db = 80.0f;
    return c;
}

// One row of the comparison with the reference. The config is a function, so each test builds its
// own fresh record, and the tolerance bounds the largest absolute error of a single output value,
// not an average.
struct ReferenceCase {
    const char* what;
    std::function<MelFrontendConfig()> config;
    double tolerance;
};

std::vector<ReferenceCase> reference_cases() {
    // Derives a case from a base record. The returned function captures the base pointer and the
    // change by value, because it is called long after this helper has returned; a capture by
    // reference would dangle.
    auto with = [](MelFrontendConfig (*base)(), std::function<void(MelFrontendConfig&)> change) {
        return [base, change] {
            MelFrontendConfig c = base();
            change(c);
            return c;
        };
    };
    return {
        {"radix-2, zero padding, per feature", parakeet_like, 2e-4},
        {"radix-2, reflection, per feature", with(parakeet_like, [](auto& c) { c.pad_mode = "reflect"; }), 2e-4},
        {"radix-2, zero padding, counted to ceil", with(parakeet_like, [](auto& c) { c.frame_count_ceil = true; }),
         2e-4},
        {"radix-2, no padding, per feature", with(parakeet_like, [](auto& c) { c.pad_mode = "none"; }), 2e-4},
        {"radix-2, reflection, no normalisation",
         with(parakeet_like,
              [](auto& c) {
                  c.pad_mode = "reflect";
                  c.normalize = "none";
              }),
         2e-5},
        {"radix-2, log floor", with(parakeet_like, [](auto& c) { c.log_clamp_min = 1e-3f; }), 2e-4},
        {"radix-2, sentence mean with range limit", ecapa_like, 2e-4},
        {"radix-2, given window without padding",
         with(parakeet_like,
              [](auto& c) {
                  c.pad_mode = "none";
                  // The 400 values match the record's win_length. Random values have no symmetry,
                  // so a window applied backwards or shifted by one sample would change the
                  // result, which a symmetric window could hide in part.
                  c.window_values = fft_reference::random_signal(400, 7, 1.0f);
              }),
         2e-4},
        {"mixed, reflection, per utterance", whisper_like, 2e-4},
        {"mixed, reflection, global", with(whisper_like, [](auto& c) { c.normalize = "global"; }), 2e-4},
        {"mixed, zero padding, per feature, short window",
         with(whisper_like,
              [](auto& c) {
                  // A window of 320 in a transform of 400 leaves 80 points that the window does
                  // not cover, so its placement inside the frame must agree with the reference.
                  c.win_length = 320;
                  c.pad_mode = "constant";
                  c.normalize = "per_feature";
                  c.pre_emphasis = 0.97f;
              }),
         2e-3},
        {"mixed, length 480, no padding",
         with(whisper_like,
              [](auto& c) {
                  // The window length stays at the base's 400, so this case too has a window
                  // shorter than its transform. 480 is 32 * 15: it has factors of two as well as
                  // odd ones.
                  c.n_fft = 480;
                  c.pad_mode = "none";
                  c.normalize = "none";
              }),
         2e-4},
        {"mixed, odd length reaching the end of the clip",
         with(whisper_like,
              [](auto& c) {
                  // 401 is odd and prime, so the transform cannot be split into smaller equal
                  // parts, and half of it rounds down to 200. The window stays at 400, one sample
                  // shorter than the transform.
                  c.n_fft = 401;
                  c.normalize = "none";
              }),
         2e-4},
    };
}

// Computes the clip both ways and reports only the worst value, so a broken case gives one message
// instead of thousands. The sizes are asserted first because the loop indexes both arrays with the
// same i. A failed ASSERT leaves only this helper, so the calling test goes on with its next case.
void expect_matches_reference(const MelFrontend& fe, const std::vector<float>& x, double tolerance,
                              int32_t frames_out = 0) {
    const auto want = mel_reference::log_mel(fe.config, x, frames_out);
    ASSERT_TRUE(want.has_value());
    const Computed got = compute(fe, x, 0, frames_out);
    ASSERT_EQ(got.status, AURALIS_STATUS_OK);
    ASSERT_EQ(got.mels, want->mels);
    ASSERT_EQ(got.frames, want->frames);
    ASSERT_EQ(got.values.size(), want->values.size());
    double worst = 0.0;
    size_t worst_at = 0;
    for (size_t i = 0; i < got.values.size(); ++i) {
        // Needed besides the tolerance: a comparison with NaN is false, so a NaN would never
        // become the worst error and would pass unseen.
        ASSERT_TRUE(std::isfinite(got.values[i])) << i;
        const double error = std::abs(got.values[i] - want->values[i]);
        if (error > worst) {
            worst = error;
            worst_at = i;
        }
    }
    // Values are stored band after band, so the index splits by the frame count: with 21 frames,
    // index 45 is band 2 (45 / 21), frame 3 (45 % 21).
    EXPECT_LE(worst, tolerance) << "band " << worst_at / got.frames << " frame " << worst_at % got.frames;
}

TEST(MelFrontendCompute, MatchesThePlainReferenceOnRandomInput) {
    for (const ReferenceCase& c : reference_cases()) {
        SCOPED_TRACE(c.what);
        // One front end serves both clip lengths, so anything it wrongly kept from the first clip
        // would disturb the second.
        const MelFrontend fe(c.config());
        // 0.25 s with a hop that does not divide it, and 0.2 s that it does.
        for (size_t n : {4050u, 3200u}) {
            SCOPED_TRACE(n);
            // The sample count doubles as the seed, so every run and every case sees the same
            // signal for a given length.
            expect_matches_reference(fe, fft_reference::random_signal(n, static_cast<uint32_t>(n), 0.5f), c.tolerance);
        }
    }
}

TEST(MelFrontendCompute, MatchesThePlainReferenceOnToneAndSilence) {
    // Half silence, half a loud tone: more than 80 dB of range, so the
    // sentence-mean limit and the logarithm floors take part.
    std::vector<float> x = fft_reference::tone(4000, 1234.0, 16000, 0.9);
    // The first 2000 samples are longer than any transform used here, so some frames see nothing
    // but zeros and the logarithm depends entirely on its floor.
    std::fill(x.begin(), x.begin() + 2000, 0.0f);
    for (const ReferenceCase& c : reference_cases()) {
        SCOPED_TRACE(c.what);
        const MelFrontend fe(c.config());
        // Ten times the tolerance for random input, so a row with 2e-4 is held to 2e-3 here.
        expect_matches_reference(fe, x, 10 * c.tolerance);
    }
}

// Checks the frequency axis without the reference. The tone's nearest transform bin is looked up
// in the filterbank, and the band with the largest weight there must also be the loudest one in
// the output. 440 Hz falls at 440 * 512 / 16000 = 14.08, bin 14, on the radix-2 path, and on bin
// 11 with 400 points.
TEST(MelFrontendCompute, ToneEnergyLandsInTheBandThatWeighsItsBinMost) {
    struct Case {
        const char* what;
        MelFrontendConfig config;
    };
    MelFrontendConfig radix2 = parakeet_like();
    // Normalisation per feature would bring each band to mean zero and wipe out the differences in
    // loudness this test compares; pre-emphasis would weigh the frequencies unequally.
    radix2.normalize = "none";
    radix2.pre_emphasis = 0.0f;
    MelFrontendConfig mixed = whisper_like();
    mixed.normalize = "none";
    for (const Case& c : std::vector<Case>{{"radix-2", radix2}, {"mixed", mixed}}) {
        const MelFrontend fe(c.config);
        for (double hz : {200.0, 440.0, 1000.0, 2500.0, 5200.0, 7000.0}) {
            SCOPED_TRACE(testing::Message() << c.what << " " << hz << " Hz");
            const Computed got = compute(fe, fft_reference::tone(8000, hz, 16000));
            ASSERT_EQ(got.status, AURALIS_STATUS_OK);
            const int32_t bin = static_cast<int32_t>(std::lround(hz * fe.config.n_fft / fe.config.sample_rate));
            int32_t expected_band = 0;
            int32_t loudest_band = 0;
            std::vector<double> band_mean(got.mels, 0.0);
            for (int32_t m = 0; m < got.mels; ++m) {
                // Frames 10 to 39 lie well inside the 8000-sample clip, so the padding at its ends
                // has no part in them. The sum is not divided by 30, since only the order of the
                // bands matters.
                for (int32_t t = 10; t < 40; ++t) band_mean[m] += got.values[m * got.frames + t];
                // The filterbank is stored as one row of n_bins weights per band. The strict
                // comparison keeps the lower band when two weigh the bin equally.
                if (fe.filterbank[m * fe.n_bins + bin] > fe.filterbank[expected_band * fe.n_bins + bin]) {
                    expected_band = m;
                }
                if (band_mean[m] > band_mean[loudest_band]) loudest_band = m;
            }
            EXPECT_EQ(loudest_band, expected_band);
        }
    }
}

// The values are compared exactly, without a tolerance: how the work is divided must not change
// even the order in which floats are added. The three records cover both transform paths and three
// normalisations.
TEST(MelFrontendCompute, SameResultOnOneThreeAndEightThreads) {
    const std::vector<float> x = fft_reference::random_signal(16000, 42, 0.5f);
    for (const MelFrontendConfig& config : {parakeet_like(), whisper_like(), ecapa_like()}) {
        const MelFrontend fe(config);
        const Computed one = compute(fe, x, 1);
        ASSERT_EQ(one.status, AURALIS_STATUS_OK);
        for (int32_t threads : {3, 8, 0}) {
            const Computed many = compute(fe, x, threads);
            ASSERT_EQ(many.status, AURALIS_STATUS_OK);
            EXPECT_EQ(many.frames, one.frames);
            EXPECT_EQ(many.values, one.values) << threads << " threads, n_fft " << config.n_fft;
        }
    }
}

TEST(MelFrontendCompute, FrameCountsAndRefusalsAtTheEdges) {
    // One edge of the frame count. The change is applied to parakeet_like, so a row that changes
    // nothing has zero padding, a window of 400, a hop of 160 and per-feature normalisation.
    // Refused rows give 0 frames, which is also what output_frames must return for them.
    struct Case {
        const char* what;
        std::function<void(MelFrontendConfig&)> change;
        size_t samples;
        int32_t frames_out;
        auralis_status status;
        int32_t frames;
    };
    // With padding the count is n / hop + 1: 159 samples give one frame, which is refused, and 160
    // give two. Counted to ceil, 16001 / 160 rounds up to 101. Without padding the window counts,
    // not the transform: (1000 - 400) / 160 + 1 = 4, and 400 samples give one frame although n_fft
    // is 512.
    const std::vector<Case> cases = {
        {"zero padding: n / hop + 1", [](auto&) {}, 16000, 0, AURALIS_STATUS_OK, 101},
        {"zero padding counted to ceil", [](auto& c) { c.frame_count_ceil = true; }, 16000, 0, AURALIS_STATUS_OK, 100},
        {"ceil of a partial hop", [](auto& c) { c.frame_count_ceil = true; }, 16001, 0, AURALIS_STATUS_OK, 101},
        {"padding needs two frames", [](auto&) {}, 159, 0, AURALIS_STATUS_INVALID_ARGUMENT, 0},
        {"one hop gives two frames", [](auto&) {}, 160, 0, AURALIS_STATUS_OK, 2},
        {"empty clip", [](auto&) {}, 0, 0, AURALIS_STATUS_INVALID_ARGUMENT, 0},
        {"empty clip counted to ceil", [](auto& c) { c.frame_count_ceil = true; }, 0, 0,
         AURALIS_STATUS_INVALID_ARGUMENT, 0},
        {"no padding: 1000 samples", [](auto& c) { c.pad_mode = "none"; }, 1000, 0, AURALIS_STATUS_OK, 4},
        {"no padding: exactly one window", [](auto& c) { c.pad_mode = "none"; }, 400, 0, AURALIS_STATUS_OK, 1},
        {"no padding: shorter than the window", [](auto& c) { c.pad_mode = "none"; }, 399, 0,
         AURALIS_STATUS_INVALID_ARGUMENT, 0},
        {"reflection needs n_fft / 2 + 1 samples",
         [](auto& c) {
             // Reflection does not repeat the edge sample, so filling 200 samples of padding reads
             // up to index 200 and takes 201 samples.
             c.pad_mode = "reflect";
             c.n_fft = 400;
         },
         201, 0, AURALIS_STATUS_OK, 2},
        {"reflection refuses n_fft / 2 samples",
         [](auto& c) {
             // 200 / 160 + 1 would still give two frames, so it is the reflection that refuses
             // this clip and not the frame count.
             c.pad_mode = "reflect";
             c.n_fft = 400;
         },
         200, 0, AURALIS_STATUS_INVALID_ARGUMENT, 0},
        {"unknown padding reflects", [](auto& c) { c.pad_mode = "mirror"; }, 256, 0, AURALIS_STATUS_INVALID_ARGUMENT,
         0},
        {"per utterance keeps one frame fewer", [](auto& c) { c.normalize = "per_utterance"; }, 16000, 0,
         AURALIS_STATUS_OK, 100},
        {"per utterance keeps all", [](auto& c) { c.normalize = "per_utterance"; }, 16000, 101, AURALIS_STATUS_OK, 101},
        {"per utterance cannot keep more", [](auto& c) { c.normalize = "per_utterance"; }, 16000, 102,
         AURALIS_STATUS_INVALID_ARGUMENT, 0},
        {"global keeps what is asked", [](auto& c) { c.normalize = "global"; }, 16000, 7, AURALIS_STATUS_OK, 7},
        {"global of two frames keeps one", [](auto& c) { c.normalize = "global"; }, 160, 0, AURALIS_STATUS_OK, 1},
        {"global of one frame keeps none",
         [](auto& c) {
             // 400 samples without padding make a single frame, and the global normalisation drops
             // the last frame, so nothing would remain.
             c.normalize = "global";
             c.pad_mode = "none";
         },
         400, 0, AURALIS_STATUS_INVALID_ARGUMENT, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MelFrontendConfig config = parakeet_like();
        c.change(config);
        const MelFrontend fe(config);
        const std::vector<float> x = fft_reference::random_signal(c.samples, 9, 0.5f);
        Computed got;
        // Placed before the call so that a refusal can be shown to leave the caller's data alone.
        // The compute helper above starts with an empty vector and could not show it.
        got.values = {1.0f, 2.0f};
        got.status = fe.compute(x.data(), x.size(), got.values, got.mels, got.frames, 0, c.frames_out);
        ASSERT_EQ(got.status, c.status);
        // Both functions must agree on each row: a caller may size its buffers from this count
        // before any audio is read, and 0 stands for a refusal.
        EXPECT_EQ(fe.output_frames(c.samples, c.frames_out), c.status == AURALIS_STATUS_OK ? size_t(c.frames) : 0u)
            << "the count known before the samples are read";
        if (c.status == AURALIS_STATUS_OK) {
            EXPECT_EQ(got.mels, config.num_mels);
            EXPECT_EQ(got.frames, c.frames);
            EXPECT_EQ(got.values.size(), static_cast<size_t>(config.num_mels) * c.frames);
        } else {
            EXPECT_EQ(got.values, (std::vector<float>{1.0f, 2.0f})) << "outputs untouched";
            EXPECT_EQ(got.mels, -1);
            EXPECT_EQ(got.frames, -1);
        }
    }
}

// 480000 / 160 + 1 = 3001 frames exist. By default the last one is dropped, asking for 3001 keeps
// it, and 3002 is more than the clip holds.
TEST(MelFrontendCompute, LongClipPerUtteranceKeeps3000Of3001Frames) {
    const MelFrontend fe(whisper_like());
    const std::vector<float> x = fft_reference::random_signal(480000, 30, 0.5f);
    struct Case {
        int32_t frames_out;
        auralis_status status;
        int32_t frames;
    };
    for (const Case& c : std::vector<Case>{{0, AURALIS_STATUS_OK, 3000},
                                           {3001, AURALIS_STATUS_OK, 3001},
                                           {3002, AURALIS_STATUS_INVALID_ARGUMENT, -1}}) {
        const Computed got = compute(fe, x, 0, c.frames_out);
        EXPECT_EQ(got.status, c.status) << c.frames_out;
        EXPECT_EQ(got.frames, c.frames) << c.frames_out;
    }
}

TEST(MelFrontendCompute, NullSamplesAreRefused) {
    const MelFrontend fe(parakeet_like());
    std::vector<float> out;
    int32_t mels = 0;
    int32_t frames = 0;
    // The length of 16000 would be accepted with real samples, so the null pointer is the only
    // reason to refuse.
    EXPECT_EQ(fe.compute(nullptr, 16000, out, mels, frames, 0, 0), AURALIS_STATUS_INVALID_ARGUMENT);
}

// Value of band m, frame t.
float at(const Computed& c, int32_t m, int32_t t) { return c.values[static_cast<size_t>(m) * c.frames + t]; }

// 16000 samples hold 100 full hops, so frame 100 of the 101 is the cleared one. Counted to ceil,
// that frame does not exist: without normalisation the last of the 100 frames keeps its value, but
// per feature the last frame is cleared all the same.
TEST(MelFrontendCompute, ZeroPaddingClearsTheFrameAfterTheLastFullHop) {
    struct Case {
        const char* normalize;
        bool ceil;
        int32_t frames;
        bool last_cleared;
    };
    const std::vector<float> x = fft_reference::random_signal(16000, 5, 0.5f);
    for (const Case& c : std::vector<Case>{{"per_feature", false, 101, true},
                                           {"per_feature", true, 100, true},
                                           {"none", false, 101, true},
                                           {"none", true, 100, false}}) {
        SCOPED_TRACE(testing::Message() << c.normalize << (c.ceil ? " ceil" : ""));
        MelFrontendConfig config = parakeet_like();
        config.normalize = c.normalize;
        config.frame_count_ceil = c.ceil;
        const Computed got = compute(MelFrontend(config), x);
        ASSERT_EQ(got.frames, c.frames);
        for (int32_t m = 0; m < got.mels; ++m) {
            EXPECT_EQ(at(got, m, c.frames - 1) == 0.0f, c.last_cleared) << "band " << m;
            // The frame before the last must keep a value, which shows that no more than one frame
            // is cleared.
            EXPECT_NE(at(got, m, c.frames - 2), 0.0f) << "band " << m;
        }
    }
}

// Recomputes mean and deviation from the output. Both must come out as 0 and 1 over all frames but
// the last, 100 of 101 or 99 of 100; including the cleared last frame in the statistics would
// shift them.
TEST(MelFrontendCompute, PerFeatureStatisticsCoverTheCountedFrames) {
    const std::vector<float> x = fft_reference::random_signal(16000, 6, 0.5f);
    for (bool ceil : {false, true}) {
        MelFrontendConfig config = parakeet_like();
        config.frame_count_ceil = ceil;
        const Computed got = compute(MelFrontend(config), x);
        const int32_t counted = got.frames - 1;
        for (int32_t m = 0; m < got.mels; ++m) {
            double sum = 0.0;
            double squares = 0.0;
            for (int32_t t = 0; t < counted; ++t) sum += at(got, m, t);
            for (int32_t t = 0; t < counted; ++t) squares += at(got, m, t) * at(got, m, t);
            EXPECT_NEAR(sum / counted, 0.0, 1e-5) << "band " << m;
            // The divisor is counted - 1, the sample deviation; dividing by counted would give
            // slightly less than 1.
            EXPECT_NEAR(std::sqrt(squares / (counted - 1)), 1.0, 1e-3) << "band " << m;
        }
    }
}

// With one counted frame the sample deviation divides by 1 - 1 = 0. The frame minus its own mean
// is 0, and it must stay 0 instead of turning into NaN. The padded clip gives 200 / 160 + 1 = 2
// frames, of which the second is cleared, so one is counted there too.
TEST(MelFrontendCompute, PerFeatureOverOneFrameIsCentredNotNaN) {
    struct Case {
        const char* pad_mode;
        size_t samples;
        int32_t frames;
    };
    for (const Case& c : std::vector<Case>{{"none", 400, 1}, {"constant", 200, 2}}) {
        SCOPED_TRACE(c.pad_mode);
        MelFrontendConfig config = parakeet_like();
        config.pad_mode = c.pad_mode;
        const Computed got = compute(MelFrontend(config), fft_reference::random_signal(c.samples, 8, 0.5f));
        ASSERT_EQ(got.status, AURALIS_STATUS_OK);
        ASSERT_EQ(got.frames, c.frames);
        for (float v : got.values) ASSERT_EQ(v, 0.0f);
    }
}

// The mean runs over all frames, with no cleared last frame left out. The half-silent clip brings
// the range limit into play; limiting after the mean was subtracted would move the bands off zero
// again.
TEST(MelFrontendCompute, SentenceMeanLeavesEveryBandWithMeanZero) {
    std::vector<float> x = fft_reference::tone(8000, 700.0, 16000, 0.9);
    std::fill(x.begin(), x.begin() + 4000, 0.0f);
    const Computed got = compute(MelFrontend(ecapa_like()), x);
    ASSERT_EQ(got.status, AURALIS_STATUS_OK);
    for (int32_t m = 0; m < got.mels; ++m) {
        double sum = 0.0;
        for (int32_t t = 0; t < got.frames; ++t) sum += at(got, m, t);
        EXPECT_NEAR(sum / got.frames, 0.0, 1e-4) << "band " << m;
    }
}

TEST(MelFrontendCompute, GlobalNormalisationHasAFloorOfMinusFiveEighths) {
    MelFrontendConfig config = whisper_like();
    config.normalize = "global";
    std::vector<float> x = fft_reference::random_signal(8000, 11, 0.5f);
    // The 4000 zero samples are ten times the window, so whole frames are silent.
    std::fill(x.begin() + 2000, x.begin() + 6000, 0.0f);  // silence reaches the floor
    const Computed got = compute(MelFrontend(config), x);
    ASSERT_EQ(got.status, AURALIS_STATUS_OK);
    float lowest = 1e9f;
    for (float v : got.values) lowest = std::min(lowest, v);
    // The lowest value must equal the floor itself, -5/8, so both a lower value and a silence that
    // never gets down to it fail.
    EXPECT_FLOAT_EQ(lowest, -0.625f);
}

}  // namespace
