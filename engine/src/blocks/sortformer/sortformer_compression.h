// Speaker-cache compression: a cache of D > L frames is cut back to L =
// spkcache_len frames chosen per speaker by how clearly each frame belongs
// to that speaker alone, with a minimum share per speaker, a bonus for the
// newest frames and a few silence slots per speaker. The new cache is laid
// out speaker by speaker, each speaker's frames in time order followed by
// its silence slots; unused slots come last.
#pragma once

#include <cstdint>
#include <vector>

#include "blocks/sortformer/sortformer_stream_state.h"

namespace auralis {

// One slot of the compressed cache: the frame it copies, or a disabled slot
// that holds the silence mean and zero predictions; the speaker it was chosen
// for (-1 for the unused slots at the end).
struct CacheSlot {
    int32_t frame = 0;
    bool disabled = true;
    int32_t speaker = -1;
};

// The per-speaker budget b = L / S - q and its three shares (floored).
struct CompressionBudget {
    float per_speaker = 0.0f;
    int32_t strong = 0, weak = 0, min_positive = 0;
};

CompressionBudget sortformer_compression_budget(const SortformerStreamConfig& config, int32_t s);

// Scores [D x S]: ln max(floor, p_k) - ln max(floor, 1 - p_k) + sum_j ln
// max(floor, 1 - p_j) - ln 0.5.
std::vector<float> sortformer_cache_scores(const float* preds, int32_t d, int32_t s, float prob_floor);

// -inf for every pair whose probability is not above 0.5; then, for a speaker
// with at least min_positive positive scores, also for its frames above 0.5
// whose score is not positive.
void sortformer_disable_low_scores(const float* preds, std::vector<float>& scores, int32_t d, int32_t s,
                                   int32_t min_positive);

// Adds c ln 2 to the n best scores of every speaker (ties: the earlier frame);
// -inf stays -inf. n < 1 does nothing.
void sortformer_boost_top_scores(std::vector<float>& scores, int32_t d, int32_t s, int32_t n, float c);

// The L slots chosen from the scores (after the disabling and the boosts),
// in cache order.
std::vector<CacheSlot> sortformer_select_slots(const std::vector<float>& scores, int32_t d, int32_t s,
                                               const SortformerStreamConfig& config);

// Compresses the state's cache to spkcache_len frames and counts the
// compression. With dumping on and AURALIS_SORTFORMER_COMPRESS_DUMP set,
// writes the input predictions, the slots and the new predictions.
void sortformer_compress_spkcache(SortformerStreamState* state, const SortformerStreamConfig& config, int32_t s,
                                  int32_t e);

}  // namespace auralis
