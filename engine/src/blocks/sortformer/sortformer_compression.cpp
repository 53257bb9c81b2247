/*
 * Cuts an overfull speaker cache down to a fixed number of slots by scoring (frame, speaker)
 * pairs. Probabilities become log scores, weak pairs drop to -inf, the newest rows and the best
 * frames of each speaker gain a bonus, and the top pairs across all speakers become slots. The
 * last function runs these steps on the stream state and then rebuilds embeddings and predictions
 * from the slots. The order matters: disabling looks at the sign of the raw scores, so it must
 * come before the bonuses, and selection reads the final scores.
 */
#include "blocks/sortformer/sortformer_compression.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>

#include "base/dump.h"
#include "base/switches.h"

namespace auralis {

namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();

// The first n of the candidates by higher score, then smaller index: a heap
// selection, as only the chosen set matters.
template <class ScoreOf>
void choose_best(std::vector<int64_t>& candidates, size_t n, ScoreOf score_of) {
    // Breaking ties by index gives a strict total order, so the chosen set does not depend on how
    // partial_sort, which is not stable, moves equal scores.
    auto better = [&](int64_t a, int64_t b) {
        const float sa = score_of(a), sb = score_of(b);
        return sa > sb || (sa == sb && a < b);
    };
    // Without the clamp the middle iterator would pass the end when fewer than n candidates exist.
    n = std::min(n, candidates.size());
    std::partial_sort(candidates.begin(), candidates.begin() + std::ptrdiff_t(n), candidates.end(), better);
    candidates.resize(n);
}

// Disabled slots are written as frame 0, which is also a real frame index, so the separate
// is_disabled array is needed to tell the two apart.
void dump_compression(const SortformerStreamState& st, const std::vector<CacheSlot>& slots, const float* input,
                      int32_t d, int32_t s) {
    if (!dump_enabled() || env_value("AURALIS_SORTFORMER_COMPRESS_DUMP") == nullptr) return;
    const int64_t l = int64_t(slots.size());
    std::vector<float> frames(slots.size()), disabled(slots.size());
    for (size_t i = 0; i < slots.size(); ++i) {
        frames[i] = slots[i].disabled ? 0.0f : float(slots[i].frame);
        disabled[i] = slots[i].disabled ? 1.0f : 0.0f;
    }
    char name[64];
    const int64_t input_dims[2] = {d, s}, slot_dims[1] = {l}, output_dims[2] = {l, s};
    std::snprintf(name, sizeof name, "compress.%03d.input_preds", st.compress_count);
    dump_host_f32(name, input, int64_t(d) * s, input_dims, 2, "compress");
    std::snprintf(name, sizeof name, "compress.%03d.frame_idx", st.compress_count);
    dump_host_f32(name, frames.data(), l, slot_dims, 1, "compress");
    std::snprintf(name, sizeof name, "compress.%03d.is_disabled", st.compress_count);
    dump_host_f32(name, disabled.data(), l, slot_dims, 1, "compress");
    std::snprintf(name, sizeof name, "compress.%03d.spkcache_preds", st.compress_count);
    dump_host_f32(name, st.spkcache_preds.data(), l * s, output_dims, 2, "compress");
}

}  // namespace

CompressionBudget sortformer_compression_budget(const SortformerStreamConfig& c, int32_t s) {
    CompressionBudget b;
    // The division is an integer one: 190 slots for 4 speakers with 3 silence slots give 47 - 3 =
    // 44. The result can be negative when the silence share is larger than the quotient; the
    // boosts then see n < 1 and do nothing.
    b.per_speaker = float(c.spkcache_len / s - c.silence_frames_per_speaker);
    b.strong = int32_t(std::floor(b.per_speaker * c.strong_boost_share));
    b.weak = int32_t(std::floor(b.per_speaker * c.weak_boost_share));
    b.min_positive = int32_t(std::floor(b.per_speaker * c.min_positive_share));
    return b;
}

std::vector<float> sortformer_cache_scores(const float* preds, int32_t d, int32_t s, float prob_floor) {
    std::vector<float> scores(size_t(d) * size_t(s));
    const float half = std::log(0.5f);
    for (int32_t t = 0; t < d; ++t) {
        const float* p = preds + size_t(t) * size_t(s);
        float base = 0.0f;
        // The sum includes speaker k's own ln(1 - p_k), which the score below subtracts again.
        // What remains is ln p_k plus ln(1 - p_j) over the other speakers, plus ln 2. With p = 0.9
        // and the others at 0 that is -0.105 + 0.693 = 0.588; a second speaker at 0.9 brings it
        // down to about -1.715.
        for (int32_t j = 0; j < s; ++j) base += std::log(std::max(prob_floor, 1.0f - p[j]));
        for (int32_t k = 0; k < s; ++k) {
            scores[size_t(t) * size_t(s) + size_t(k)] =
                std::log(std::max(prob_floor, p[k])) - std::log(std::max(prob_floor, 1.0f - p[k])) + base - half;
        }
    }
    return scores;
}

void sortformer_disable_low_scores(const float* preds, std::vector<float>& scores, int32_t d, int32_t s,
                                   int32_t min_positive) {
    const size_t n = size_t(d) * size_t(s);
    for (size_t i = 0; i < n; ++i) {
        // The negated comparison also disables NaN probabilities.
        if (!(preds[i] > 0.5f)) scores[i] = -kInfinity;
    }
    for (int32_t k = 0; k < s; ++k) {
        int32_t positive = 0;
        for (int32_t t = 0; t < d; ++t) positive += scores[size_t(t) * size_t(s) + size_t(k)] > 0.0f ? 1 : 0;
        // A speaker with too few clear frames keeps its overlapped ones, so that it still has
        // candidates for the cache. A min_positive of 0 or less lets no speaker take this exit.
        if (positive < min_positive) continue;
        for (int32_t t = 0; t < d; ++t) {
            const size_t i = size_t(t) * size_t(s) + size_t(k);
            if (preds[i] > 0.5f && !(scores[i] > 0.0f)) scores[i] = -kInfinity;
        }
    }
}

void sortformer_boost_top_scores(std::vector<float>& scores, int32_t d, int32_t s, int32_t n, float c) {
    if (n < 1) return;
    const float boost = c * std::log(2.0f);
    for (int32_t k = 0; k < s; ++k) {
        auto score_of = [&](int64_t t) { return scores[size_t(t) * size_t(s) + size_t(k)]; };
        // Candidates are the frame numbers of one speaker, so the n boosts are handed out per
        // speaker and a loud speaker cannot use up another's share.
        std::vector<int64_t> chosen(static_cast<size_t>(d));
        std::iota(chosen.begin(), chosen.end(), int64_t(0));
        choose_best(chosen, size_t(n), score_of);
        for (int64_t t : chosen) {
            float& v = scores[size_t(t) * size_t(s) + size_t(k)];
            if (v != -kInfinity) v += boost;
        }
    }
}

std::vector<CacheSlot> sortformer_select_slots(const std::vector<float>& scores, int32_t d, int32_t s,
                                               const SortformerStreamConfig& config) {
    // With D = 200 and q = 3 there are 203 rows per speaker, so candidate 405 is speaker 1, row
    // 202, which is a silence row because 202 >= D.
    const int64_t q = std::max(config.silence_frames_per_speaker, 0), rows = int64_t(d) + q;
    const size_t l = size_t(std::max(config.spkcache_len, 0));
    // Candidate i = k (D + q) + t; the q rows after the D frames are silence, scored +inf.
    auto score_of = [&](int64_t i) {
        const int64_t t = i % rows, k = i / rows;
        // A score of +inf puts silence rows ahead of any finite score, so they take their slots
        // first. Frames compete for what is left of L.
        return t < d ? scores[size_t(t) * size_t(s) + size_t(k)] : kInfinity;
    };
    std::vector<int64_t> candidates(size_t(rows * s));
    std::iota(candidates.begin(), candidates.end(), int64_t(0));
    choose_best(candidates, l, score_of);
    // Ordering by candidate number gives speaker first and time second. A frame may appear once
    // for each of several speakers, since candidates are pairs and not frames.
    std::vector<std::pair<bool, int64_t>> order;  // (disabled, candidate): disabled slots sort last
    for (int64_t i : candidates) order.emplace_back(score_of(i) == -kInfinity, i);
    while (order.size() < l) order.emplace_back(true, 0);
    std::sort(order.begin(), order.end());
    std::vector<CacheSlot> slots(l);
    for (size_t j = 0; j < l; ++j) {
        // Pairs at -inf and the padding entries keep the default slot: disabled, with speaker -1.
        if (order[j].first) continue;
        const int64_t t = order[j].second % rows;
        slots[j].speaker = int32_t(order[j].second / rows);
        // Silence rows skip this and stay disabled, but keep the speaker set above. That is how
        // they differ from unused slots.
        if (t < d) slots[j] = {int32_t(t), false, slots[j].speaker};
    }
    return slots;
}

void sortformer_compress_spkcache(SortformerStreamState* st, const SortformerStreamConfig& config, int32_t s,
                                  int32_t e) {
    const int32_t d = st->spkcache_frames;
    const CompressionBudget budget = sortformer_compression_budget(config, s);
    std::vector<float> scores = sortformer_cache_scores(st->spkcache_preds.data(), d, s, config.prob_floor);
    sortformer_disable_low_scores(st->spkcache_preds.data(), scores, d, s, budget.min_positive);
    // Adding the bonus after the disabling keeps it from turning a rejected pair into an accepted
    // one, as -inf plus a finite bonus is still -inf.
    if (config.recent_frame_bonus > 0.0f) {
        for (int32_t t = std::max(config.spkcache_len, 0); t < d; ++t) {
            for (int32_t k = 0; k < s; ++k) scores[size_t(t) * size_t(s) + size_t(k)] += config.recent_frame_bonus;
        }
    }
    sortformer_boost_top_scores(scores, d, s, budget.strong, 2.0f);
    // This pass ranks scores that already hold the strong boost, so the strongest frames stay on
    // top and can collect both: 2 ln 2 + ln 2, about 2.079.
    sortformer_boost_top_scores(scores, d, s, budget.weak, 1.0f);
    const std::vector<CacheSlot> slots = sortformer_select_slots(scores, d, s, config);
    std::vector<float> embs(slots.size() * size_t(e)), preds(slots.size() * size_t(s), 0.0f);
    for (size_t j = 0; j < slots.size(); ++j) {
        const float* emb =
            slots[j].disabled ? st->silence_mean.data() : &st->spkcache_embs[size_t(slots[j].frame) * size_t(e)];
        std::copy_n(emb, e, &embs[j * size_t(e)]);
        if (!slots[j].disabled) {
            std::copy_n(&st->spkcache_preds[size_t(slots[j].frame) * size_t(s)], s, &preds[j * size_t(s)]);
        }
    }
    // The old predictions are kept in a local because the dump needs them next to the new ones,
    // which it reads from the state. The counter goes up after the dump, as it numbers the dump
    // names.
    const std::vector<float> input = std::move(st->spkcache_preds);
    st->spkcache_preds = std::move(preds);
    dump_compression(*st, slots, input.data(), d, s);
    st->compress_count += 1;
    st->spkcache_embs = std::move(embs);
    st->spkcache_frames = int32_t(slots.size());
}

}  // namespace auralis
