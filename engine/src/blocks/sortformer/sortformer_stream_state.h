// The memory of a Sortformer stream: the speaker cache (frames chosen to
// represent every speaker so far), the FIFO of the most recent frames, the
// running mean of silent frames and the output so far. Every vector holds
// floats row after row, one row per frame; E is the encoder width and S the
// speaker count.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "blocks/sortformer/sortformer_stream_config.h"

namespace auralis {

struct SortformerStreamState {
    ggml_context* ctx = nullptr;  // the current chunk's graphs (owned)
    std::vector<float> pos_table, inv_freq;

    std::vector<float> spkcache_embs;   // [D x E]
    std::vector<float> spkcache_preds;  // [D x S], meaningful once spkcache_preds_valid
    int32_t spkcache_frames = 0;        // D
    bool spkcache_preds_valid = false;

    std::vector<float> fifo_embs;   // [T x E]
    std::vector<float> fifo_preds;  // [T x S]
    int32_t fifo_frames = 0;        // T

    std::vector<float> silence_mean;  // [E]
    int64_t silence_count = 0;

    std::vector<float> out_preds;  // [N x S]
    int32_t out_frames = 0;        // N
    int32_t compress_count = 0;

    std::vector<float> chunk_mel, chunk_embs, concat, step_preds;  // one step's work buffers
};

// Empties both memories and the output; the silence mean becomes E zeros.
void sortformer_stream_reset(SortformerStreamState* state, int32_t e);

// After a step over D + T + A frames (step_preds holds a row for each): the FIFO takes the re-predicted
// FIFO rows and the chunk's own frames (rows [lc, A - rc) of the chunk), the
// oldest FIFO frames move on to the speaker cache when the FIFO overflows
// (compressing a cache that grows past its capacity), and the chunk's
// predictions join the output. The caller ensures A - lc - rc > 0.
void sortformer_stream_update(SortformerStreamState* state, const SortformerStreamConfig& config, int32_t s, int32_t e,
                              const float* chunk_embs, int32_t a, const float* step_preds, int32_t lc, int32_t rc);

// Folds the silent frames among k popped rows (speaker probabilities summing
// below `threshold`) into the running silence mean.
void sortformer_update_silence_mean(SortformerStreamState* state, float threshold, const float* embs,
                                    const float* preds, int32_t k, int32_t s, int32_t e);

// Frees the chunk context and the storage of every vector.
void sortformer_stream_state_free(SortformerStreamState* state);

}  // namespace auralis
