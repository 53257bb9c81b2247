// Speaker-cache compression against a brute-force reference that sorts every
// candidate fully with the same tie rules (random, tied and boundary
// scores), the budget shares, a negative budget, a speaker that never
// speaks, and the layout of the new cache.
#include "blocks/sortformer/sortformer_compression.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace {

using auralis::CacheSlot;
using auralis::SortformerStreamConfig;
// Each test builds speaker probabilities, runs the implementation's steps through compress_slots
// and checks the slots or the rebuilt cache. Matrices are flat and row by row: entry t * s + k is
// speaker k in frame t. reference_slots redoes the whole computation with stable sorts, so its tie
// order is fixed, and as_ref brings the implementation's slots into the same form. The order of
// steps matters on both sides: scores, disabling, recent-frame bonus, strong boost, weak boost,
// selection. A score of minus infinity marks a disabled candidate and plus infinity a silence
// slot.
constexpr float kInf = std::numeric_limits<float>::infinity();

// The whole compression with full sorts: the (speaker, frame) pairs of the
// new cache in order, frame -1 for a slot holding the silence mean.
struct RefSlot {
    // The defaults -1, -1 stand for an unused slot; a silence slot keeps its speaker and has frame
    // -1 alone.
    int speaker = -1, frame = -1;
    bool operator==(const RefSlot&) const = default;
};

std::vector<RefSlot> reference_slots(const std::vector<float>& p, int d, int s, const SortformerStreamConfig& c) {
    const int l = c.spkcache_len, q = c.silence_frames_per_speaker;
    // The division is between integers, so with q = 3 a cache of 24 slots for 4 speakers leaves 24
    // / 4 - 3 = 3 frames per speaker. It goes negative when the silence slots take more than a
    // speaker's share.
    const float b = float(l / s - q);
    const int strong = int(std::floor(b * c.strong_boost_share)), weak = int(std::floor(b * c.weak_boost_share));
    const int min_pos = int(std::floor(b * c.min_positive_share));
    std::vector<float> score(size_t(d * s));
    for (int t = 0; t < d; ++t) {
        float base = 0.0f;
        // The sum runs over all speakers including k itself; the - log(1 - pk) term below takes k
        // out again. What remains is log(2 * pk * product of the others' 1 - p). For 0.9 beside
        // three values of 0.1 that is log(1.312) = 0.27; with a second speaker at 0.9 it falls to
        // log(0.146) = -1.93, so overlapped speech scores below zero.
        for (int j = 0; j < s; ++j) base += std::log(std::max(c.prob_floor, 1.0f - p[size_t(t * s + j)]));
        for (int k = 0; k < s; ++k) {
            const float pk = p[size_t(t * s + k)];
            score[size_t(t * s + k)] = std::log(std::max(c.prob_floor, pk)) -
                                       std::log(std::max(c.prob_floor, 1.0f - pk)) + base - std::log(0.5f);
        }
    }
    for (size_t i = 0; i < score.size(); ++i) {
        // The comparison is strict: a probability of exactly 0.5 is disabled too.
        if (!(p[i] > 0.5f)) score[i] = -kInf;
    }
    for (int k = 0; k < s; ++k) {
        int positive = 0;
        for (int t = 0; t < d; ++t) positive += score[size_t(t * s + k)] > 0.0f;
        // Non-positive scores go only if the speaker has at least min_pos positive ones; otherwise
        // they stay as a fallback. A min_pos of zero or less always passes, even with no positive
        // score at all.
        for (int t = 0; t < d && positive >= min_pos; ++t) {
            if (p[size_t(t * s + k)] > 0.5f && !(score[size_t(t * s + k)] > 0.0f)) score[size_t(t * s + k)] = -kInf;
        }
    }
    // Frames from index l on get the bonus. It has to follow the disabling, which tests the sign
    // of the raw score; a disabled score stays minus infinity under any finite bonus.
    for (int t = l; t < d; ++t) {
        for (int k = 0; k < s; ++k) score[size_t(t * s + k)] += c.recent_frame_bonus;
    }
    // The weak round ranks the scores as the strong round left them. A frame picked in both gains
    // 2 log 2 + log 2 = 2.08, one picked in the weak round alone gains 0.69.
    for (auto [n, factor] : {std::pair{strong, 2.0f}, std::pair{weak, 1.0f}}) {
        for (int k = 0; k < s && n >= 1; ++k) {
            std::vector<int> frames(static_cast<size_t>(d));
            std::iota(frames.begin(), frames.end(), 0);
            // Stability gives equal scores to the earlier frame, the tie rule the implementation
            // is held to.
            std::stable_sort(frames.begin(), frames.end(),
                             [&](int x, int y) { return score[size_t(x * s + k)] > score[size_t(y * s + k)]; });
            for (int i = 0; i < std::min(n, d); ++i)
                score[size_t(frames[size_t(i)] * s + k)] += factor * std::log(2.0f);
        }
    }
    // Each speaker owns a run of d real frames followed by q silence rows, numbered speaker by
    // speaker. With d = 40 and q = 3, candidate 50 is speaker 1, frame 7, and candidate 85 is row
    // 42 of speaker 1, a silence slot.
    const int rows = d + q;
    std::vector<int> all(size_t(rows * s));
    std::iota(all.begin(), all.end(), 0);
    auto value = [&](int i) { return i % rows < d ? score[size_t((i % rows) * s + i / rows)] : kInf; };
    std::stable_sort(all.begin(), all.end(), [&](int x, int y) { return value(x) > value(y); });
    // Silence rows rank first, so real frames share what is left of the l slots. Ties at the cut
    // go to the lower number, hence to the lower speaker.
    all.resize(std::min<size_t>(all.size(), size_t(l)));
    std::vector<int> kept;
    for (int i : all) {
        if (value(i) != -kInf) kept.push_back(i);
    }
    // Sorting by number turns the ranking back into cache order: by speaker, then by time, with
    // silence after the real frames.
    std::sort(kept.begin(), kept.end());
    std::vector<RefSlot> out;
    for (int i : kept) out.push_back({i / rows, i % rows < d ? i % rows : -1});
    // Places left over by dropped candidates are filled at the end with unused slots.
    out.resize(size_t(l));
    return out;
}

std::vector<RefSlot> as_ref(const std::vector<CacheSlot>& slots) {
    std::vector<RefSlot> out;
    // The frame of a disabled slot is not compared, but its speaker is, so a silence slot given to
    // the wrong speaker still fails.
    for (const CacheSlot& c : slots) out.push_back({c.speaker, c.disabled ? -1 : c.frame});
    return out;
}

// The implementation's whole path: scores, disabling, bonus, boosts, selection.
std::vector<CacheSlot> compress_slots(const std::vector<float>& p, int d, int s, const SortformerStreamConfig& c) {
    const auralis::CompressionBudget b = auralis::sortformer_compression_budget(c, s);
    std::vector<float> scores = auralis::sortformer_cache_scores(p.data(), d, s, c.prob_floor);
    auralis::sortformer_disable_low_scores(p.data(), scores, d, s, b.min_positive);
    // The test adds the bonus itself, between disabling and boosting, just as the reference does.
    for (int t = c.spkcache_len; t < d; ++t) {
        for (int k = 0; k < s; ++k) scores[size_t(t * s + k)] += c.recent_frame_bonus;
    }
    auralis::sortformer_boost_top_scores(scores, d, s, b.strong, 2.0f);
    auralis::sortformer_boost_top_scores(scores, d, s, b.weak, 1.0f);
    return auralis::sortformer_select_slots(scores, d, s, c);
}

SortformerStreamConfig config(int l) {
    SortformerStreamConfig c;
    c.spkcache_len = l;
    return c;
}

// A short list of levels makes many scores exactly equal, which exercises the tie rules; a fixed
// seed makes a failure repeatable.
std::vector<float> predictions(int d, int s, uint32_t seed, std::vector<float> levels = {}) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> p(size_t(d * s));
    for (float& v : p) v = levels.empty() ? u(rng) : levels[rng() % levels.size()];
    return p;
}

// In the row of one value each score is log(2 * 0.7 * 0.3 * 0.3) = -2.07. No speaker reaches the
// minimum of one positive score, so nothing is disabled and ties decide between frames with the
// same bonus and boosts.
TEST(SortformerCompression, MatchesAFullSort) {
    const struct {
        const char* what;
        int d, s, l;
        std::vector<float> levels;  // empty: uniform random
    } rows[] = {
        {"random", 40, 4, 24, {}},
        {"random, long cache", 200, 4, 188, {}},
        {"tied", 36, 4, 24, {0.1f, 0.6f, 0.9f}},
        {"two levels only", 30, 2, 16, {0.3f, 0.8f}},
        {"all one value", 30, 3, 18, {0.7f}},
        {"fewer candidates than slots", 12, 4, 24, {0.2f, 0.95f}},
    };
    for (const auto& r : rows) {
        for (uint32_t seed = 1; seed <= 3; ++seed) {
            const std::vector<float> p = predictions(r.d, r.s, seed, r.levels);
            const SortformerStreamConfig c = config(r.l);
            EXPECT_EQ(as_ref(compress_slots(p, r.d, r.s, c)), reference_slots(p, r.d, r.s, c))
                << r.what << " seed " << seed;
        }
    }
}

TEST(SortformerCompression, BudgetShares) {
    const struct {
        int l, s;
        float b;
        int strong, weak, min_pos;
    } rows[] = {{188, 4, 44, 33, 66, 22}, {24, 4, 3, 2, 4, 1}, {8, 4, -1, -1, -2, -1}};
    for (const auto& r : rows) {
        const auralis::CompressionBudget b = auralis::sortformer_compression_budget(config(r.l), r.s);
        EXPECT_EQ(b.per_speaker, r.b) << r.l;
        EXPECT_EQ(b.strong, r.strong) << r.l;
        EXPECT_EQ(b.weak, r.weak) << r.l;
        EXPECT_EQ(b.min_positive, r.min_pos) << r.l;
    }
}

// Below the silence slots' share (b < 0) the boosts do nothing and every
// frame above 0.5 whose score is not positive is disabled.
TEST(SortformerCompression, NegativeBudgetDisablesEveryNonPositiveScore) {
    const int d = 10, s = 4;
    // The levels give both outcomes above 0.5. Beside three values of 0.1, a 0.7 scores log(1.02),
    // just positive, and a 0.55 scores log(0.80), negative, so the latter must be disabled.
    const std::vector<float> p = predictions(d, s, 9, {0.55f, 0.7f, 0.99f, 0.1f});
    const std::vector<float> scores = auralis::sortformer_cache_scores(p.data(), d, s, 0.25f);
    std::vector<float> disabled = scores;
    auralis::sortformer_disable_low_scores(p.data(), disabled, d, s, -1);
    for (size_t i = 0; i < scores.size(); ++i) {
        const bool keep = p[i] > 0.5f && scores[i] > 0.0f;
        EXPECT_EQ(disabled[i], keep ? scores[i] : -kInf) << i;
    }
    std::vector<float> boosted = disabled;
    auralis::sortformer_boost_top_scores(boosted, d, s, -1, 2.0f);
    EXPECT_EQ(boosted, disabled);
}

TEST(SortformerCompression, LaysTheCacheOutBySpeaker) {
    const int d = 40, s = 4;
    SortformerStreamConfig c = config(24);
    std::vector<float> p = predictions(d, s, 4);
    for (int t = 0; t < d; ++t) p[size_t(t * s + 2)] = 0.3f;  // speaker 2 never speaks
    const std::vector<CacheSlot> slots = compress_slots(p, d, s, c);
    ASSERT_EQ(slots.size(), 24u);
    int previous_speaker = 0, previous_frame = -1, silence_of_2 = 0;
    bool unused_seen = false;
    for (const CacheSlot& slot : slots) {
        if (slot.speaker < 0) {
            unused_seen = true;
            EXPECT_TRUE(slot.disabled);
            continue;
        }
        EXPECT_FALSE(unused_seen) << "unused slots come last";
        EXPECT_GE(slot.speaker, previous_speaker);
        // Time order holds within one speaker, so the frame check starts again at each change.
        if (slot.speaker != previous_speaker) previous_frame = -1;
        if (!slot.disabled) {
            EXPECT_NE(slot.speaker, 2) << "speaker 2 is never above 0.5";
            EXPECT_GT(slot.frame, previous_frame) << "frames in time order, before the silence slots";
            previous_frame = slot.frame;
        } else {
            // Real frames are below d, so a real frame that follows a silence slot of the same
            // speaker fails the check above.
            previous_frame = d;
            silence_of_2 += slot.speaker == 2;
        }
        previous_speaker = slot.speaker;
    }
    // A silent speaker still gets its full number of silence slots: the 4 * 3 = 12 of them fit in
    // the 24 slots.
    EXPECT_EQ(silence_of_2, c.silence_frames_per_speaker);
}

TEST(SortformerCompression, RebuildsTheCacheFromChosenFramesAndTheSilenceMean) {
    const int d = 30, s = 4, e = 3;
    SortformerStreamConfig c = config(16);
    auralis::SortformerStreamState st;
    st.spkcache_frames = d;
    st.spkcache_preds = predictions(d, s, 6);
    for (int t = 0; t < d; ++t) {
        // Each value names its source: frame 7, component 2 is 72. A row copied from the wrong
        // frame or shifted by a component shows at once, and the negative silence mean matches no
        // frame.
        for (int i = 0; i < e; ++i) st.spkcache_embs.push_back(float(t * 10 + i));
    }
    st.silence_mean = {-1.0f, -2.0f, -3.0f};
    // Compression replaces the predictions in the state, so the test keeps a copy to work out the
    // expected slots and rows.
    const std::vector<float> input = st.spkcache_preds;
    const std::vector<CacheSlot> slots = compress_slots(input, d, s, c);
    auralis::sortformer_compress_spkcache(&st, c, s, e);
    EXPECT_EQ(st.spkcache_frames, 16);
    EXPECT_EQ(st.compress_count, 1);
    ASSERT_EQ(st.spkcache_embs.size(), size_t(16 * e));
    ASSERT_EQ(st.spkcache_preds.size(), size_t(16 * s));
    for (size_t j = 0; j < slots.size(); ++j) {
        for (int i = 0; i < e; ++i) {
            const float want = slots[j].disabled ? st.silence_mean[size_t(i)] : float(slots[j].frame * 10 + i);
            EXPECT_EQ(st.spkcache_embs[j * e + size_t(i)], want) << j;
        }
        for (int k = 0; k < s; ++k) {
            // A slot without a real frame carries zero probability for every speaker, though its
            // embedding is the silence mean.
            const float want = slots[j].disabled ? 0.0f : input[size_t(slots[j].frame * s + k)];
            EXPECT_EQ(st.spkcache_preds[j * s + size_t(k)], want) << j;
        }
    }
}

// Unused slots are flagged, not numbered: with S (D + q) past 99999 the
// candidate numbered 99999 (speaker 3, frame 24990 of 25000) is a real frame.
TEST(SortformerCompression, KeepsTheCandidateNumbered99999) {
    const int d = 25000, s = 4;
    std::vector<float> p(size_t(d * s), 0.1f);
    // With 3 silence rows per speaker this entry's number is 3 * (25000 + 3) + 24990 = 99999. All
    // other probabilities are 0.1 and get disabled, so it is the one real frame that can be kept.
    p[size_t(24990 * s + 3)] = 0.99f;
    const std::vector<CacheSlot> slots = compress_slots(p, d, s, config(24));
    const auto kept = std::find_if(slots.begin(), slots.end(), [](const CacheSlot& c) { return !c.disabled; });
    ASSERT_NE(kept, slots.end());
    EXPECT_EQ(kept->frame, 24990);
    EXPECT_EQ(kept->speaker, 3);
}

}  // namespace
