// The decoder graphs of a batched Whisper run, over the caches of n_seq
// sequences decoded side by side (kv_cache_init_batched): the cross keys and
// values of every sequence from its encoder states, and the one-token step
// that advances all sequences at once, each with its own token, position,
// cache row and masks. The step always uses the fused attention. Builders
// only build; a refusal logs one line and leaves the graph null.
#pragma once

#include <ggml.h>

#include <cstdint>

#include "arch/whisper/whisper_decoder_graphs.h"
#include "arch/whisper/whisper_hparams.h"
#include "arch/whisper/whisper_kv_cache.h"
#include "arch/whisper/whisper_weights.h"

namespace auralis::whisper {

struct BatchedStepGraph {
    ggml_tensor* token_ids = nullptr;   // "step.token_ids" I32 [n_seq]
    ggml_tensor* pos_ids = nullptr;     // "step.pos_ids" I32 [n_seq]
    ggml_tensor* kv_idx = nullptr;      // "step.kv_idx" I64 [1, n_seq]: the cache row each sequence writes
    ggml_tensor* self_mask = nullptr;   // "step.self_mask" F16 [kv_window, 1, 1, n_seq]
    ggml_tensor* cross_mask = nullptr;  // "step.cross_mask" F16 [T_enc_max, 1, 1, n_seq]
    ggml_tensor* logits = nullptr;      // "step.logits_raw_b" F32 [n_vocab, n_seq]
    int32_t n_kv = 0;                   // kv_window
    int32_t n_seq = 0;
    ggml_cgraph* graph = nullptr;
};

// The cross keys and values of every layer and sequence from the input
// "dec.encoder_out" F32 [d_model, T_enc_max, n_seq]; only that input and the
// graph are set.
DecoderGraph build_cross_kv_graph_batched(ggml_context* ctx, const WhisperWeights& w, const WhisperHparams& hp,
                                          const WhisperKvCache& cache, int32_t T_enc_max, int32_t n_seq);

// One token per sequence attending over the first kv_window self rows of its
// own block. kv_window at most the cache's n_ctx; n_seq and T_enc_max those
// of the cache.
BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const WhisperWeights& w, const WhisperHparams& hp,
                                          const WhisperKvCache& cache, int32_t kv_window, int32_t T_enc_max,
                                          int32_t n_seq, bool use_flash);

}  // namespace auralis::whisper
