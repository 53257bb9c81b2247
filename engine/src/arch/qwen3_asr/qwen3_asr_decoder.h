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
#include "blocks/causal_lm/lm_records.h"
#include "blocks/causal_lm/lm_step_graph.h"

namespace auralis::qwen3_asr {

inline constexpr int kPrefillGraphNodes = 16384;

struct DecoderGraph {
    ggml_tensor* input_ids = nullptr;  // I32 [T]: "dec.input_ids"
    ggml_tensor* enc_out = nullptr;    // F32 [output_dim, T_enc]: "dec.enc_out"
    ggml_tensor* positions = nullptr;  // I32 [T]: "dec.positions"
    ggml_tensor* attn_mask = nullptr;  // F16 [T, T]: "dec.attn_mask"
    ggml_tensor* logits = nullptr;     // [vocab]: "dec.logits_raw", the last position's
    ggml_tensor* token_emb = nullptr;  // taps for the debug dumps
    ggml_tensor* audio_injected = nullptr;
    ggml_tensor* block0 = nullptr;
    ggml_tensor* block_last = nullptr;
    ggml_tensor* out_before_head = nullptr;
    ggml_cgraph* graph = nullptr;
    int32_t T = 0;
    int32_t T_enc = 0;
    int32_t prefix = 0;
    int32_t suffix = 0;
};

using StepGraph = LmOneStepGraph;

// The block record and geometry the shared builders take.
LmBlockWeights lm_block_weights(const DecoderLayerWeights& w);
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

}  // namespace auralis::qwen3_asr
