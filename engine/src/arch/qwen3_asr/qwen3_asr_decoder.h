// The decoder graphs of one clip, made of the shared causal-LM blocks: the
// prefill of the whole prompt with the audio embeddings in place of the
// placeholders, and the one-token step. Every position carries the same
// value in the three components of the model's multi-axis rotation, so the
// rotation is the ordinary one over the whole head, fed one position per
// token. The builders only build: the caller allocates, uploads, computes
// and reads back.
#pragma once

#include <ggml.h>

#include <cstdint>

#include "arch/qwen3_asr/qwen3_asr_hparams.h"
#include "arch/qwen3_asr/qwen3_asr_weights.h"
#include "blocks/causal_lm/audio_llm_batch.h"
#include "blocks/causal_lm/lm_decoder_graphs.h"
#include "blocks/causal_lm/lm_records.h"

namespace auralis::qwen3_asr {

// The prefill's audio input is "dec.enc_out" [output_dim, T_enc], its
// spliced embeddings "dec.audio_injected", its logits "dec.logits_raw".
using DecoderGraph = LmPrefillGraph;
using StepGraph = LmSingleStepGraph;

// The geometry the shared builders take.
LmHparams lm_hparams(const Hparams& hp);

// The prefill of T tokens: prefix tokens, T_enc placeholders, suffix
// tokens. With last_only the last layer keeps only the last position. A
// record without a graph or logits after one line.
DecoderGraph decoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, const LmKvCache& kv, int32_t T,
                           int32_t T_enc, int32_t prefix, int32_t suffix, bool flash, bool last_only, int32_t seq,
                           int32_t n_seq);

// One step attending to n_kv cache rows; independent of the position, so
// one graph serves a whole decode. A record without a graph or argmax
// after one line.
StepGraph step_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, const LmKvCache& kv, int32_t n_kv,
                     bool flash);

// The prefill of B prompts right-padded to T tokens in one graph, the audio
// rows put in by mask: embedding x keep_mask + audio_dense.
struct PrefillBatchedGraph {
    ggml_tensor* input_ids = nullptr;    // I32 [T, B]: "prefill.input_ids"
    ggml_tensor* audio_dense = nullptr;  // F32 [hidden, T * B]: "prefill.audio_dense"
    ggml_tensor* keep_mask = nullptr;    // F32 [1, T * B]: "prefill.keep_mask"
    ggml_tensor* positions = nullptr;    // I32 [T]: "prefill.positions", shared
    ggml_tensor* mask = nullptr;         // F16 [T, T]: "prefill.mask", shared
    ggml_tensor* kv_idx = nullptr;       // I64 [T, B]: "prefill.kv_idx", each position's cache row
    ggml_tensor* last_idx = nullptr;     // I32 [1, B]: "prefill.last_idx", each prompt's last row
    ggml_tensor* logits = nullptr;       // [vocab, B]: "prefill.logits", at each prompt's last row
    ggml_tensor* argmax = nullptr;       // I32 [B]: "prefill.argmax"
    ggml_cgraph* graph = nullptr;
    int32_t T = 0;
    int32_t T_enc_max = 0;
    int32_t B = 0;
};

// One step of B sequences of a batched cache. Its first six fields are the
// step record of lm_batched_decode.
struct StepBatchedGraph {
    ggml_tensor* input_ids = nullptr;  // I32 [B]: "step.input_ids"
    ggml_tensor* position = nullptr;   // I32 [B]: "step.position"
    ggml_tensor* kv_idx = nullptr;     // I64 [1, B]: "step.kv_idx"
    ggml_tensor* mask = nullptr;       // F16 [n_kv, 1, 1, B]: "step.mask"
    ggml_tensor* argmax = nullptr;     // I32 [B]: "step.argmax"
    ggml_cgraph* graph = nullptr;
    ggml_tensor* logits = nullptr;  // [vocab, B]: "step.logits"
    int32_t n_kv = 0;
    int32_t B = 0;
};

// Fused attention only. A record without a graph, logits or argmax after
// one line.
PrefillBatchedGraph prefill_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, const LmKvCache& kv,
                                          int32_t T, int32_t T_enc_max, int32_t B, bool flash);
// Uploads the host inputs of a batched prefill laid out by batched_prompts.
void upload_batched_prompts(const PrefillBatchedGraph& g, const BatchedPrompts& prompts);

StepBatchedGraph step_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, const LmKvCache& kv,
                                    int32_t n_kv, int32_t B, bool flash);

}  // namespace auralis::qwen3_asr
