// The batched audio-LLM kit: the features of a batch computed side by side,
// the padded prompts with their audio rows and masks, the batched cache kept
// while the batch keeps its shape, and the records a batch leaves.
#include "family/audio_llm/audio_llm_batch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "blocks/causal_lm/kv_cache.h"
#include "causal_lm_fixture.h"
#include "family/audio_llm/lm_batched_decode.h"
#include "log_capture.h"

namespace {

using auralis::BatchedPromptClip;
using auralis::BatchedPrompts;

// Compares what the batch helpers return with values worked out clip by clip. The feature test
// feeds the sines made here to a single-clip compute and expects equal floats from the batch. The
// prompt tests rebuild what each clip and position must hold, with per-clip arrays laid out clip
// after clip at row b * T + t and one T for the batch. The cache and record tests start from state
// already used, so that leftovers would show. A clip that is not live keeps its slot, which keeps
// results aligned with the caller's indices.
std::vector<float> tone(size_t n, double rate) {
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = 0.1f * float(std::sin(rate * double(i)));
    return x;
}

// Two kinds of missing clip are mixed in: index 1 has a count of 100 but a null pointer, index 4
// has a valid pointer but a count of 0. Both must come back with live 0 while their neighbours
// keep their own indices. The comparison is exact, so spreading the work over threads may not
// change a single bit.
TEST(AudioLlmBatchKit, FeaturesOfEveryClipAsEachAloneAndNoneForMissingClips) {
    auralis::MelFrontendConfig config;
    config.num_mels = 16;
    const auralis::MelFrontend frontend(config);
    const std::vector<float> a = tone(8000, 0.05), b = tone(16000, 0.11), c = tone(4000, 0.3);
    const std::vector<const float*> samples = {a.data(), nullptr, b.data(), c.data(), a.data()};
    const std::vector<int32_t> counts = {8000, 100, 16000, 4000, 0};
    for (int32_t threads : {1, 3, 0}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        const auralis::ClipFeatures f = auralis::clip_features(frontend, samples.data(), counts.data(), 5, threads);
        EXPECT_EQ(f.live, (std::vector<uint8_t>{1, 0, 1, 1, 0}));
        for (size_t i : {size_t{0}, size_t{2}, size_t{3}}) {
            std::vector<float> want;
            int32_t mels = 0, frames = 0;
            ASSERT_EQ(frontend.compute(samples[i], size_t(counts[i]), want, mels, frames, 1, 0), AURALIS_STATUS_OK);
            EXPECT_EQ(f.frames[i], frames) << i;
            EXPECT_EQ(f.mel[i], want) << i;
        }
    }
}

// One batch and its expected padding. T is the length of the longest live clip, and last_idx is a
// live clip's length minus one, or 0 for a clip that is not live. Lengths 4, 2 and 3 give T = 4
// and last_idx 3, 1, 2.
struct PromptCase {
    const char* what;
    std::vector<bool> live;
    std::vector<std::vector<int32_t>> ids;
    std::vector<int32_t> offsets;
    std::vector<int32_t> audio_rows;
    int32_t T;
    std::vector<int32_t> last_idx;
};

TEST(AudioLlmBatchKit, PromptsArePaddedWithTheirAudioRowsAtTheirOwnOffsets) {
    constexpr int32_t hidden = 2;
    // In the second case the clip that is not live has six ids, yet T stays 3, because such a clip
    // must not widen the batch. With no live clip T is 0 and the per-row arrays are empty, but B
    // and last_idx still cover both clips.
    const std::vector<PromptCase> cases = {
        {"three lengths and offsets",
         {true, true, true},
         {{5, 6, 7, 8}, {1, 2}, {9, 9, 9}},
         {1, 0, 2},
         {2, 1, 1},
         4,
         {3, 1, 2}},
        {"a clip that is not live",
         {true, false, true},
         {{5, 6, 7}, {1, 2, 3, 4, 5, 6}, {4}},
         {0, 0, 0},
         {3, 2, 1},
         3,
         {2, 0, 0}},
        {"no live clip", {false, false}, {{1, 2}, {3}}, {0, 0}, {1, 1}, 0, {0, 0}},
    };
    for (const PromptCase& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t B = c.ids.size();
        std::vector<std::vector<float>> audio(B);
        std::vector<BatchedPromptClip> clips(B);
        for (size_t b = 0; b < B; ++b) {
            // The values differ between clips and between positions, and none is zero: clip 0
            // counts from 100, clip 1 from 200. A row copied from the wrong clip, shifted, or left
            // at the padding's zero therefore fails the comparison.
            for (int32_t k = 0; k < c.audio_rows[b] * hidden; ++k) audio[b].push_back(float(100 * (b + 1) + k));
            clips[b] = {c.live[b], &c.ids[b], c.offsets[b], &audio[b]};
        }
        const BatchedPrompts p = auralis::batched_prompts(clips, hidden);
        ASSERT_EQ(p.T, c.T);
        EXPECT_EQ(p.B, int32_t(B));
        EXPECT_EQ(p.last_idx, c.last_idx);
        const size_t T = size_t(c.T);
        ASSERT_EQ(p.ids.size(), T * B);
        for (size_t b = 0; b < B; ++b) {
            for (size_t t = 0; t < T; ++t) {
                const size_t row = b * T + t;
                // Past a clip's own end, and all through a clip that is not live, the expected id
                // is 0, keep is 1 and the dense row is zero. Only audio rows have keep 0 and take
                // their values from dense.
                const bool own = c.live[b] && t < c.ids[b].size();
                const bool is_audio =
                    c.live[b] && int32_t(t) >= c.offsets[b] && int32_t(t) < c.offsets[b] + c.audio_rows[b];
                EXPECT_EQ(p.ids[row], own ? c.ids[b][t] : 0) << b << "," << t;
                EXPECT_EQ(p.keep[row], is_audio ? 0.0f : 1.0f) << b << "," << t;
                EXPECT_EQ(p.kv_idx[row], int64_t(t));
                for (size_t i = 0; i < size_t(hidden); ++i) {
                    // For t below the offset this unsigned difference wraps around, which is
                    // harmless because k is used as an index only when is_audio holds. In the
                    // first case clip 0 has offset 1, so t = 2 and i = 1 give k = 3 and the value
                    // 103.
                    const size_t k = (t - size_t(c.offsets[b])) * hidden + i;
                    EXPECT_EQ(p.dense[row * hidden + i], is_audio ? audio[b][k] : 0.0f) << b << "," << t;
                }
            }
        }
        // Positions and mask are indexed without b: one set of T positions and one T by T causal
        // mask serve the whole batch. Entry (t, j) is 0 for j up to t and minus infinity after it,
        // whatever the clips' lengths, so padding after a clip's end is hidden from its real
        // tokens by causality.
        for (size_t t = 0; t < T; ++t) {
            EXPECT_EQ(p.positions[t], int32_t(t));
            for (size_t j = 0; j < T; ++j) {
                EXPECT_EQ(ggml_fp16_to_fp32(p.mask[t * T + j]), j <= t ? 0.0f : -INFINITY) << t << "," << j;
            }
        }
    }
}

// With a position list, audio row n goes to position positions[n] rather than to offset + n. The
// three rows land at 1, 3 and 4, so (3, 4) stands at position 3 and position 2 keeps its text. The
// clip without audio comes first, which puts the other clip's rows at 6 to 11 and shows that
// positions count from the clip's own start.
TEST(AudioLlmBatchKit, AudioRowsThatAreNotOneRunGoWhereTheirPositionsSay) {
    constexpr int32_t hidden = 2;
    const std::vector<int32_t> ids{7, 0, 8, 0, 0, 9}, positions{1, 3, 4}, short_ids{5, 6};
    const std::vector<float> audio{1, 2, 3, 4, 5, 6}, none;
    std::vector<BatchedPromptClip> clips(2);
    clips[0] = {true, &short_ids, 0, &none};
    clips[1] = {true, &ids, 0, &audio, &positions};
    const BatchedPrompts p = auralis::batched_prompts(clips, hidden);
    ASSERT_EQ(p.T, 6);
    const std::vector<float> keep{1, 0, 1, 0, 0, 1};
    const std::vector<float> dense{0, 0, 1, 2, 0, 0, 3, 4, 5, 6, 0, 0};
    for (size_t t = 0; t < 6; ++t) {
        EXPECT_EQ(p.keep[6 + t], keep[t]) << t;
        EXPECT_EQ(p.keep[t], 1.0f) << t;
        for (size_t i = 0; i < 2; ++i) EXPECT_EQ(p.dense[(6 + t) * 2 + i], dense[t * 2 + i]) << t;
    }
    EXPECT_EQ(p.last_idx, (std::vector<int32_t>{1, 5}));
}

// The cache is dirtied with ones and n_used = 9 before the second request. The same shape must
// give back the same tensor, zeroed and with nothing used, and must not log another creation.
TEST(AudioLlmBatchKit, KeepsTheBatchedCacheForTheSameShapeOnly) {
    CpuBackend cpu;
    auralis::LmBatchedKv kv;
    log_capture::LogCapture log;
    ASSERT_TRUE(auralis::ensure_lm_kv_batched(kv, cpu.get(), 1024, 3, 1, 8, 2, 1, "test"));
    EXPECT_EQ(kv.cache.n_seq, 3);
    EXPECT_EQ(ggml_nelements(kv.cache.k), int64_t{1024} * 3 * 8 * 2);
    const std::vector<float> ones(size_t(ggml_nelements(kv.cache.k)), 1.0f);
    GraphRunner::set_values(kv.cache.k, ones);
    kv.cache.n_used = 9;
    ggml_tensor* kept = kv.cache.k;
    ASSERT_TRUE(auralis::ensure_lm_kv_batched(kv, cpu.get(), 1024, 3, 1, 8, 2, 1, "test"));
    EXPECT_EQ(kv.cache.k, kept);
    EXPECT_EQ(kv.cache.n_used, 0);
    EXPECT_EQ(GraphRunner::values_of(kv.cache.k), std::vector<float>(ones.size(), 0.0f));
    EXPECT_EQ(log.count("test: batched KV cache made for 3 sequences of 1024 positions"), 1u) << log.all();
    struct Case {
        int32_t positions, sequences;
    };
    // Each of these shapes differs from the one before, so each makes a new cache, even the last
    // one, which would fit inside the 2048 positions already there. Together with the first
    // creation that gives the four log lines counted below.
    for (const Case& c : std::vector<Case>{{1024, 4}, {2048, 4}, {1024, 4}}) {
        ASSERT_TRUE(auralis::ensure_lm_kv_batched(kv, cpu.get(), c.positions, c.sequences, 1, 8, 2, 1, "test"));
        EXPECT_EQ(kv.sequences, c.sequences);
        EXPECT_EQ(kv.positions, c.positions);
        EXPECT_EQ(kv.cache.n_ctx, c.positions);
    }
    EXPECT_EQ(log.count("test: batched KV cache made for"), 4u) << log.all();
    auralis::kv_cache_free(kv.cache);
}

// A live clip's status comes from its stop reason: 0 for end-of-sequence, 19 for a repetition, 18
// for the budget. A clip that is not live keeps the status it came with, and its reason is
// ignored; with no live clip the reasons may even be empty. One live clip stopped by the budget or
// a repetition is enough to mark the session truncated.
TEST(AudioLlmBatchKit, RecordsEveryClipInOrderWithTheStatusOfItsStop) {
    struct Case {
        const char* what;
        std::vector<uint8_t> live;
        std::vector<int32_t> statuses;
        std::vector<uint8_t> reasons;
        std::vector<int32_t> want;
        bool truncated;
        int64_t per_clip_us;
    };
    using auralis::kLmStopBudget;
    using auralis::kLmStopEndOfSequence;
    using auralis::kLmStopRepetition;
    const std::vector<Case> cases = {
        {"every clip to end-of-stream",
         {1, 1},
         {1, 1},
         {kLmStopEndOfSequence, kLmStopEndOfSequence},
         {0, 0},
         false,
         300},
        {"a repeating clip beside one that ended",
         {1, 1, 1},
         {1, 1, 1},
         {kLmStopRepetition, kLmStopEndOfSequence, kLmStopBudget},
         {19, 0, 18},
         true,
         200},
        {"clips that lost their place",
         {0, 1, 0},
         {1, 1, 17},
         {kLmStopEndOfSequence, kLmStopBudget, 0},
         {1, 18, 17},
         true,
         600},
        {"no live clip", {0, 0}, {1, 17}, {}, {1, 17}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auralis_session session;
        session.batch_results.resize(5);  // a previous call's records
        std::vector<int32_t> filled;
        // The batch's times are shared evenly among the live clips: three live clips get 600 / 3 =
        // 200 for the frontend, 400 for encoding and 600 for decoding. With no live clip the times
        // stay 0.
        auralis::BatchedClipTimings timings{600, 1200, 1800};
        auralis::finish_batched_clips(session, c.live, c.statuses, c.reasons, timings,
                                      [&](int32_t clip, auralis_batch_result& r) {
                                          filled.push_back(clip);
                                          r.text = "clip " + std::to_string(clip);
                                          r.valid = true;
                                      });
        ASSERT_EQ(session.batch_results.size(), c.live.size());
        EXPECT_EQ(session.truncated, c.truncated);
        for (size_t i = 0; i < c.live.size(); ++i) {
            const auralis_batch_result& r = session.batch_results[i];
            EXPECT_EQ(r.status, c.want[i]) << i;
            EXPECT_EQ(r.valid, c.live[i] != 0) << i;
            EXPECT_EQ(r.text, c.live[i] != 0 ? "clip " + std::to_string(i) : "") << i;
            EXPECT_EQ(r.frontend_us, c.live[i] != 0 ? c.per_clip_us : 0) << i;
            EXPECT_EQ(r.encode_us, c.live[i] != 0 ? 2 * c.per_clip_us : 0) << i;
            EXPECT_EQ(r.decode_us, c.live[i] != 0 ? 3 * c.per_clip_us : 0) << i;
        }
        EXPECT_EQ(filled.size(), size_t(std::count(c.live.begin(), c.live.end(), uint8_t{1})));
    }
}

}  // namespace
