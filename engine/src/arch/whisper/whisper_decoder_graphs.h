// The Whisper decoder as ggml graphs over the session's key-value caches:
// the cross keys and values of a window, the pass over a run of tokens that
// writes their self keys and values (the prompt, or one token per step on
// the processor), the fixed one-token step graph reused for every step of an
// attempt, and a cache-less decoder over a short sequence that reads the
// encoder states directly (language detection). The builders only build:
// the caller allocates, writes the inputs, computes and reads the outputs. A
// refusal logs one line and leaves the record's graph null.
//
// Masks are additive: 0 where a query may see a key, -1e9 in the F32 mask
// inputs (cast to F16 inside the graph, where it becomes -infinity).
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "arch/whisper/whisper_hparams.h"
#include "arch/whisper/whisper_kv_cache.h"
#include "arch/whisper/whisper_weights.h"
#include "blocks/attention/projected_attention.h"
#include "blocks/decoder_attention/enc_dec_attention.h"

namespace auralis::whisper {

// The value of a blocked entry of an F32 mask input.
inline constexpr float kMaskBlocked = -1e9f;

struct DecoderGraph {
    ggml_tensor* token_ids = nullptr;    // "dec.token_ids" I32 [n_tokens]
    ggml_tensor* encoder_out = nullptr;  // "dec.encoder_out": the cache-less input, or the cross pass's view
    ggml_tensor* causal_mask = nullptr;  // "dec.causal_mask" F32 [kv_len, n_tokens], or null
    ggml_tensor* cross_mask = nullptr;   // "dec.cross_mask" F32 [T_pad, n_tokens], or null
    ggml_tensor* out = nullptr;          // the graph's result
    // Kept for the dumps (a prompt, and every cache-less graph).
    ggml_tensor* token_emb = nullptr;         // "dec.token_emb"
    ggml_tensor* pos_emb = nullptr;           // "dec.pos_emb"
    ggml_tensor* embed_sum = nullptr;         // "dec.embed_sum"
    std::vector<ggml_tensor*> block_outputs;  // "dec.block.<i>.out"
    ggml_tensor* out_before_head = nullptr;   // "dec.out_before_head"
    ggml_tensor* logits_raw = nullptr;        // "dec.logits_raw" [n_vocab, n_tokens]: what the run reads
    ggml_tensor* logits = nullptr;            // "dec.logits": log-softmax of the raw logits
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

// The cross keys and values of every decoder layer from the first T_enc
// rows of encoder_out [d_model, >= T_enc], into the cross cache.
DecoderGraph build_cross_kv_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHparams& hp,
                                  const WhisperKvCache& cache, ggml_tensor* encoder_out, int32_t T_enc);

// n_tokens tokens at positions n_past onward: their keys and values go to
// self rows n_past .., the attention reads kv_len rows (n_past + n_tokens,
// rounded up to a multiple of kv_pad when kv_pad >= 2, at most n_ctx).
// `raw_logits_only` leaves out the log-softmax.
DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const WhisperWeights& w, const WhisperHparams& hp,
                                    const WhisperKvCache& cache, int32_t n_tokens, int32_t n_past, int32_t T_enc,
                                    int32_t kv_pad, bool raw_logits_only, bool use_flash);

// One token attending over the first max_n_kv self rows under `step.mask`,
// writing its key and value to row `step.kv_idx`: one graph for every step
// of an attempt, only its inputs changing.
StepGraph build_step_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHparams& hp,
                           const WhisperKvCache& cache, int32_t max_n_kv, int32_t T_enc, bool use_flash);

// seq_len tokens at positions 0 .. seq_len - 1 over the encoder states given
// as the input `dec.encoder_out` [d_model, T_enc], without caches.
DecoderGraph build_decoder_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHparams& hp, int32_t seq_len,
                                 int32_t T_enc, bool use_flash);

// The geometry of layer `layer`'s decoder attention over n_kv cache rows,
// for the shared self- and cross-attention builders over the caches.
DecoderAttentionGeometry decoder_geometry(const WhisperHparams& hp, int32_t layer, int32_t n_kv);

// The attention routines that add to those; each returns the output
// projection's result [d_model, n_tokens], or null after one line.

// Against the cross cache: the layer's T_pad rows (T_enc when the cache has
// no padding) under the cross mask.
ggml_tensor* whisper_cross_attn(ggml_context* ctx, ggml_tensor* h, const WhisperDecoderBlockWeights& b,
                                const WhisperKvCache& cache, const WhisperHparams& hp, int32_t layer, int32_t T_enc,
                                ggml_tensor* mask, bool use_flash);

// Cache-less: h attends over src (h itself, or the encoder states).
ggml_tensor* whisper_attn(ggml_context* ctx, ggml_tensor* h, ggml_tensor* src, const AttentionProjections& p,
                          const WhisperHparams& hp, ggml_tensor* mask, bool use_flash);

// The self- and cross-attention projections of a block.
AttentionProjections self_projections(const WhisperDecoderBlockWeights& b);
AttentionProjections cross_projections(const WhisperDecoderBlockWeights& b);

}  // namespace auralis::whisper
