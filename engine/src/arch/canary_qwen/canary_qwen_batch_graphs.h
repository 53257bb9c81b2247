// The batched forms of the decoder graphs: the prompts of S clips prefilled
// together into a batched cache, and one token of each clip per step. Both
// take fused attention only. The builders only build: the caller
// allocates, uploads, computes and reads back.
#pragma once

#include <ggml.h>

#include <cstdint>

#include "arch/canary_qwen/canary_qwen_hparams.h"
#include "arch/canary_qwen/canary_qwen_weights.h"
#include "blocks/causal_lm/lm_records.h"

namespace auralis::canary_qwen {

struct BatchedPrefillGraph {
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

struct BatchedStepGraph {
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

// A record without a graph after one line when an argument, the cache or
// the attention does not fit.
BatchedPrefillGraph canary_qwen_prefill_batched_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                                      const LmKvCache& kv, int32_t T, int32_t T_audio, int32_t S,
                                                      bool flash);
BatchedStepGraph canary_qwen_step_batched_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                                const LmKvCache& kv, int32_t n_kv, int32_t S, bool flash);

}  // namespace auralis::canary_qwen
