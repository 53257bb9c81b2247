// The batched decoder graphs of an audio-LLM over the shared blocks: the
// prompts of S clips, padded to T positions, prefilled together into a
// batched cache with each clip's audio rows put in by a mask, and one token
// of each clip per step. Both end in the decoder's head at each clip's last
// row and take fused attention only. The builders only build: the caller
// allocates, uploads, computes and reads back.
#pragma once

#include <ggml.h>

#include <cstdint>

#include "blocks/causal_lm/lm_records.h"
#include "family/audio_llm/audio_llm_batch.h"
#include "family/audio_llm/lm_decoder_graphs.h"

namespace auralis {

struct LmBatchedPrefillGraph {
    ggml_tensor* ids = nullptr;        // I32 [T, S]: every prompt, padded to T
    ggml_tensor* audio = nullptr;      // F32 [hidden, T x S]: the audio rows at their places, 0 elsewhere
    ggml_tensor* keep = nullptr;       // F32 [1, T x S]: 1 at text positions, 0 at audio positions
    ggml_tensor* positions = nullptr;  // I32 [T]
    ggml_tensor* mask = nullptr;       // F16 [T, T], shared
    ggml_tensor* kv_rows = nullptr;    // I64 [T, S]: the cache rows within each sequence
    ggml_tensor* last = nullptr;       // I32 [1, S]: each prompt's last position
    ggml_tensor* argmax = nullptr;     // I32 [S]
    ggml_tensor* logits = nullptr;     // [vocab, S]
    ggml_cgraph* graph = nullptr;
    int32_t T = 0;
    int32_t T_audio = 0;  // the longest audio span
    int32_t S = 0;
};

struct LmBatchedStepGraph {
    ggml_tensor* ids = nullptr;        // I32 [S]
    ggml_tensor* positions = nullptr;  // I32 [S]
    ggml_tensor* kv_rows = nullptr;    // I64 [1, S]
    ggml_tensor* mask = nullptr;       // F16 [n_kv, 1, 1, S]
    ggml_tensor* logits = nullptr;     // [vocab, S]
    ggml_tensor* argmax = nullptr;     // I32 [S]
    ggml_cgraph* graph = nullptr;
    int32_t n_kv = 0;
    int32_t S = 0;
};

// A record without a graph after "<who> prefill(batched): invalid arg" when
// an argument, the cache (its sequence count must be S) or the attention
// does not fit. The input rows are scaled by the decoder's embedding scale
// after the audio rows are in.
LmBatchedPrefillGraph lm_batched_prefill_graph(ggml_context* ctx, const LmDecoder& decoder, const LmKvCache& kv,
                                               int32_t T, int32_t T_audio, int32_t S, bool flash, const char* who);

// Uploads the host inputs laid out by batched_prompts into an allocated
// prefill graph.
void upload_lm_batched_prompts(const LmBatchedPrefillGraph& g, const BatchedPrompts& prompts);

// The same refusals, "<who> step(batched): invalid arg".
LmBatchedStepGraph lm_batched_step_graph(ggml_context* ctx, const LmDecoder& decoder, const LmKvCache& kv, int32_t n_kv,
                                         int32_t S, bool flash, const char* who);

}  // namespace auralis
