// The decoder graphs of the Moonshine family over a MoonshineKvCache: the
// cross-attention precompute from the encoder frames (one clip, or a batch
// of clips padded to T_max frames), the full decoder over n tokens at a
// given position, the one-token step graph built once per clip, and the
// batched step graph that advances B clips by one token each. Each layer is
// pre-norm: causal self-attention with partial rotary embeddings,
// cross-attention over the encoder frames, then the gated SiLU
// feed-forward; the head is a [D, V] matrix (the token embedding itself
// when the model ties them).
//
// Masks the caller uploads are F16 0 (visible) and -inf (hidden), except the
// full graph's causal mask, F32 0 and -1e9.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "family/moonshine/moonshine_kv_cache.h"

namespace auralis {

struct MoonshineDecoderBlock {
    ggml_tensor* norm_self_w = nullptr;
    ggml_tensor* self_q_w = nullptr;
    ggml_tensor* self_k_w = nullptr;
    ggml_tensor* self_v_w = nullptr;
    ggml_tensor* self_out_w = nullptr;
    ggml_tensor* norm_cross_w = nullptr;
    ggml_tensor* cross_q_w = nullptr;
    ggml_tensor* cross_k_w = nullptr;
    ggml_tensor* cross_v_w = nullptr;
    ggml_tensor* cross_out_w = nullptr;
    ggml_tensor* norm_ffn_w = nullptr;
    ggml_tensor* ffn_fc1_w = nullptr;  // [D, 2F]: value rows, then gate rows
    ggml_tensor* ffn_fc1_b = nullptr;
    ggml_tensor* ffn_fc2_w = nullptr;
    ggml_tensor* ffn_fc2_b = nullptr;
};

// What the graphs need of a model: its decoder weights and geometry, and
// the name that leads their error lines ("moonshine", ...).
struct MoonshineDecoderView {
    const char* tag = "moonshine";
    ggml_tensor* token_embd = nullptr;  // [D, V]
    ggml_tensor* final_norm_w = nullptr;
    ggml_tensor* head = nullptr;  // [D, V]; the token embedding when tied
    const std::vector<MoonshineDecoderBlock>* blocks = nullptr;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t n_layers = 0;
    int32_t ffn_dim = 0;  // the gated feed-forward's inner width
    int32_t pad_head_dim_to_multiple_of = 0;
    float partial_rotary_factor = 0.0f;
    float rope_theta = 10000.0f;
};

// The geometry fields of a view from hyper-parameters with the family's
// decoder names; the tensors are the caller's.
template <class Hparams>
MoonshineDecoderView moonshine_decoder_geometry(const Hparams& hp, const char* tag) {
    MoonshineDecoderView v;
    v.tag = tag;
    v.d_model = hp.dec_d_model;
    v.n_heads = hp.dec_n_heads;
    v.n_layers = hp.dec_n_layers;
    v.ffn_dim = hp.dec_ffn_dim;
    v.pad_head_dim_to_multiple_of = hp.pad_head_dim_to_multiple_of;
    v.partial_rotary_factor = hp.partial_rotary_factor;
    v.rope_theta = hp.rope_theta;
    return v;
}

struct MoonshineCrossKvGraph {
    ggml_tensor* encoder_out = nullptr;  // F32 [D, T], or [D, T_max, B]; "dec.encoder_out"
    ggml_cgraph* graph = nullptr;
};

struct MoonshineDecoderGraph {
    ggml_tensor* token_ids = nullptr;    // I32 [n], "dec.token_ids"
    ggml_tensor* pos_ids = nullptr;      // I32 [n], "dec.pos_ids"
    ggml_tensor* causal_mask = nullptr;  // F32 [n_past + n, n], "dec.causal_mask"; only when n > 1
    ggml_tensor* result = nullptr;       // raw logits [V, n] in argmax mode, else log-probabilities
    ggml_tensor* argmax = nullptr;       // I32 [1], "dec.argmax": the last token's; argmax mode only
    ggml_tensor* token_emb = nullptr;    // kept when n_past is 0, for dumps
    ggml_tensor* embed_sum = nullptr;
    std::vector<ggml_tensor*> block_outs;
    ggml_tensor* out_before_head = nullptr;
    ggml_tensor* logits_raw = nullptr;
    ggml_tensor* logits = nullptr;
    ggml_cgraph* graph = nullptr;
};

struct MoonshineStepGraph {
    ggml_tensor* token_id = nullptr;  // I32 [1], "step.token_id"
    ggml_tensor* pos_id = nullptr;    // I32 [1], "step.pos_id"
    ggml_tensor* kv_idx = nullptr;    // I64 [1], "step.kv_idx": the cache row written
    ggml_tensor* mask = nullptr;      // F16 [max_n_kv, 1], "step.mask"
    ggml_tensor* argmax = nullptr;    // I32 [1], "step.argmax"
    int32_t max_n_kv = 0;
    ggml_cgraph* graph = nullptr;
};

struct MoonshineBatchedStepGraph {
    ggml_tensor* token_ids = nullptr;   // I32 [B], "step.token_ids"
    ggml_tensor* pos_ids = nullptr;     // I32 [B], "step.pos_ids"
    ggml_tensor* kv_idx = nullptr;      // I64 [1, B], "step.kv_idx"
    ggml_tensor* self_mask = nullptr;   // F16 [max_n_kv, 1, 1, B], "step.self_mask"
    ggml_tensor* cross_mask = nullptr;  // F16 [T_max, 1, 1, B], "step.cross_mask"
    ggml_tensor* argmax = nullptr;      // I32 [B], "step.argmax"
    int32_t max_n_kv = 0;
    int32_t B = 0;
    ggml_cgraph* graph = nullptr;
};

// Every layer's cross keys and values of one clip's T frames into the cache.
MoonshineCrossKvGraph moonshine_family_cross_kv_graph(ggml_context* ctx, const MoonshineDecoderView& v,
                                                      const MoonshineKvCache& cache, int32_t T);

// The same for B clips of T_max frames each (false when it cannot be built).
bool moonshine_family_cross_kv_batched_graph(MoonshineCrossKvGraph& out, ggml_context* ctx,
                                             const MoonshineDecoderView& v, const MoonshineKvCache& cache,
                                             int32_t T_max, int32_t B);

// n tokens at positions n_past .. n_past + n - 1 over T cross frames; their
// keys and values are written into the cache. A record without result after
// one error line for bad arguments or n_past + n beyond the cache.
MoonshineDecoderGraph moonshine_family_decoder_kv_graph(ggml_context* ctx, const MoonshineDecoderView& v,
                                                        const MoonshineKvCache& cache, int32_t n_tokens, int32_t n_past,
                                                        int32_t T, bool argmax_mode, bool use_flash);

// One token at any position below max_n_kv: the shape depends only on
// max_n_kv and T, so the caller changes only the inputs between tokens.
MoonshineStepGraph moonshine_family_step_graph(ggml_context* ctx, const MoonshineDecoderView& v,
                                               const MoonshineKvCache& cache, int32_t max_n_kv, int32_t T,
                                               bool use_flash);

// One token for each of the cache's B sequences (fused attention only).
MoonshineBatchedStepGraph moonshine_family_step_batched_graph(ggml_context* ctx, const MoonshineDecoderView& v,
                                                              const MoonshineKvCache& cache, int32_t max_n_kv,
                                                              int32_t T_max, int32_t B, bool use_flash);

}  // namespace auralis
