// The Granite encoders' input: log-mel frames stacked two by two, frame
// major, an odd last frame dropped, and the clips too short for one pair.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "blocks/granite_conformer/granite_mel_stack.h"
#include "fixture/gguf_fixture.h"

namespace {

// With 8 bands, two frames stacked side by side make a row of 2 * 8 = 16 values, small enough to
// compare one by one.
auralis::MelFrontendConfig tiny_config() {
    auralis::MelFrontendConfig c;
    c.num_mels = 8;
    c.n_fft = 256;
    c.win_length = 200;
    c.hop_length = 160;
    c.pre_emphasis = 0.0f;
    c.window = "hann_periodic";
    c.normalize = "per_utterance";
    return c;
}

// The expected values come from the same front end run directly, so this tests only the stacking.
// `mel` is band major and `stacked` is frame major: with 8 bands, pair 1, half 1, band 3 is
// stacked[(1 * 2 + 1) * 8 + 3] = stacked[27] and must equal mel[3 * frames + 3].
TEST(GraniteMelStack, PairsFramesFrameMajor) {
    const auralis::MelFrontend frontend(tiny_config());
    bool saw_odd = false, saw_even = false;
    for (int32_t n : {480, 640, 1000, 1601}) {
        SCOPED_TRACE(n);
        const std::vector<float> clip = fixture::fill_values(fixture::Fill::random(uint32_t(n), 0.5f), size_t(n));
        std::vector<float> mel;
        int32_t bands = 0, frames = 0;
        ASSERT_EQ(frontend.compute(clip.data(), clip.size(), mel, bands, frames, 1, 0), AURALIS_STATUS_OK);
        (frames % 2 == 0 ? saw_even : saw_odd) = true;
        std::vector<float> stacked;
        int32_t pairs = -1;
        ASSERT_EQ(auralis::granite_mel_stack(frontend, clip.data(), n, 1, "test", stacked, pairs), AURALIS_STATUS_OK);
        // Integer division drops the odd last frame: 5 frames give 2 pairs, and frame 4 appears in
        // no row.
        ASSERT_EQ(pairs, frames / 2);
        ASSERT_EQ(stacked.size(), size_t(pairs) * 2 * size_t(bands));
        for (int32_t t = 0; t < pairs; ++t) {
            for (int32_t half = 0; half < 2; ++half) {
                for (int32_t m = 0; m < bands; ++m) {
                    EXPECT_EQ(stacked[size_t((t * 2 + half) * bands + m)], mel[size_t(m * frames + 2 * t + half)])
                        << "pair " << t << " half " << half << " band " << m;
                }
            }
        }
    }
    // Without this check, a change of hop or clip lengths could leave one parity untested while
    // the loop still passed.
    EXPECT_TRUE(saw_odd && saw_even);
}

TEST(GraniteMelStack, RefusesClipsWithoutAPair) {
    const auralis::MelFrontend frontend(tiny_config());
    const std::vector<float> clip(200, 0.25f);  // one frame kept
    std::vector<float> stacked;
    int32_t pairs = -1;
    EXPECT_EQ(auralis::granite_mel_stack(frontend, clip.data(), 200, 1, "test", stacked, pairs),
              AURALIS_STATUS_INVALID_ARGUMENT);
    // A null clip with a positive count, then a valid clip with a count of zero: each must be
    // refused as well.
    EXPECT_EQ(auralis::granite_mel_stack(frontend, nullptr, 200, 1, "test", stacked, pairs),
              AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(auralis::granite_mel_stack(frontend, clip.data(), 0, 1, "test", stacked, pairs),
              AURALIS_STATUS_INVALID_ARGUMENT);
    // A refused call leaves the caller's count as it was, so the -1 set above survives all three.
    EXPECT_EQ(pairs, -1);
}

}  // namespace
