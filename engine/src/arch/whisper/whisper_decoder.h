// The Whisper decoder as ggml graphs over the session's key-value caches:
// the cross pass fills each layer's cross keys and values from the encoder
// states once per window; the prompt graph runs a run of tokens, writing
// their self keys and values, and gives the logits of every position; the
// fixed step graph is built once per attempt and reused for every step with
// new small inputs; the cache-less graph reads the encoder states directly.
// Builders only build: the caller allocates, fills the inputs, computes.
// Every refusal logs one line and returns a record without graph.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "arch/whisper/whisper_kv_cache.h"
#include "arch/whisper/whisper_weights.h"

namespace auralis::whisper {

// A blocked entry of an F32 mask input (−infinity once cast to F16).
inline constexpr float kMaskBlocked = -1e9f;

struct DecoderGraph {
    ggml_tensor* token_ids = nullptr;    // "dec.token_ids" I32 [n_tokens]
    ggml_tensor* encoder_out = nullptr;  // "dec.encoder_out"
    ggml_tensor* causal_mask = nullptr;  // "dec.causal_mask" F32 [kv_len, n_tokens], or null
    ggml_tensor* cross_mask = nullptr;   // "dec.cross_mask" F32 [T_pad, n_tokens], or null
    ggml_tensor* out = nullptr;
    ggml_tensor* token_emb = nullptr;
    ggml_tensor* pos_emb = nullptr;
    ggml_tensor* embed_sum = nullptr;
    std::vector<ggml_tensor*> block_outputs;
    ggml_tensor* out_before_head = nullptr;
    ggml_tensor* logits_raw = nullptr;
    ggml_tensor* logits = nullptr;
    ggml_cgraph* graph = nullptr;
};

struct StepGraph {
    ggml_tensor* token_id = nullptr;    // "step.token_id" I32 [1]
    ggml_tensor* pos_id = nullptr;      // "step.pos_id" I32 [1]
    ggml_tensor* kv_idx = nullptr;      // "step.kv_idx" I64 [1]: the cache row written
    ggml_tensor* mask = nullptr;        // "step.mask" F16 [max_n_kv, 1]
    ggml_tensor* cross_mask = nullptr;  // "step.cross_mask" F32 [T_pad, 1], or null
    ggml_tensor* logits = nullptr;      // "step.logits_raw" F32 [n_vocab, 1]
    int32_t max_n_kv = 0;
    ggml_cgraph* graph = nullptr;
};

// Projects the first T_enc rows of the encoder states into every layer's
// cross keys and values.
DecoderGraph build_cross_kv_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHparams& hp,
                                  const WhisperKvCache& cache, ggml_tensor* encoder_out, int32_t T_enc);

// n_tokens tokens at positions n_past … against the caches. kv_pad ≥ 2 pads
// the attended self rows to a multiple of it (masked). raw_logits_only
// leaves out the log-softmax.
DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const WhisperWeights& w, const WhisperHparams& hp,
                                    const WhisperKvCache& cache, int32_t n_tokens, int32_t n_past, int32_t T_enc,
                                    int32_t kv_pad, bool raw_logits_only, bool use_flash);

// One token over the first max_n_kv self rows.
StepGraph build_step_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHparams& hp,
                           const WhisperKvCache& cache, int32_t max_n_kv, int32_t T_enc, bool use_flash);

// seq_len tokens at positions 0 … over "dec.encoder_out" [d_model, T_enc],
// written by the caller, without caches.
DecoderGraph build_decoder_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHparams& hp,
                                 int32_t seq_len, int32_t T_enc, bool use_flash);

}  // namespace auralis::whisper
