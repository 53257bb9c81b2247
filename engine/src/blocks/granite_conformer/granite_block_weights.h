// The tensors of one block of the Granite conformer encoders, which the
// Granite, Granite NAR and Granite 5 CTC loaders fill under their own
// tensor names. Shapes are written innermost first, as ggml counts them:
// H the encoder width, F the feed-forward width, A = heads × head width,
// hd the head width, P the relative-position table's half size, C the
// convolution's inner width and K its kernel. The handles do not own the
// tensors.
#pragma once

#include <ggml.h>

#include "blocks/conformer/fastconformer_weights.h"

namespace auralis {

struct GraniteBlockWeights {
    ggml_tensor* norm_ff1_weight = nullptr;         // [H]
    ggml_tensor* norm_ff1_bias = nullptr;           // [H]
    ggml_tensor* ff1_up_weight = nullptr;           // [H, F]
    ggml_tensor* ff1_up_bias = nullptr;             // [F]
    ggml_tensor* ff1_down_weight = nullptr;         // [F, H]
    ggml_tensor* ff1_down_bias = nullptr;           // [H]
    ggml_tensor* norm_attn_weight = nullptr;        // [H]
    ggml_tensor* norm_attn_bias = nullptr;          // [H], may be null
    ggml_tensor* attn_q_weight = nullptr;           // [H, A], no bias
    ggml_tensor* attn_kv_weight = nullptr;          // [H, 2A]: keys in output rows 0 … A − 1, values after them
    ggml_tensor* attn_out_weight = nullptr;         // [A, H]
    ggml_tensor* attn_out_bias = nullptr;           // [H], may be null
    ggml_tensor* attn_rel_pos_emb = nullptr;        // [hd, 2P + 1]: row j embeds the distance j − P
    ggml_tensor* norm_conv_weight = nullptr;        // [H]
    ggml_tensor* norm_conv_bias = nullptr;          // [H]
    ggml_tensor* conv_pointwise1_weight = nullptr;  // [H, 2C] or [1, H, 2C]
    ggml_tensor* conv_pointwise1_bias = nullptr;    // [2C]
    ggml_tensor* conv_depthwise_weight = nullptr;   // [K, 1, C], F32 or F16
    BatchNormTensors conv_batch_norm;               // gamma, beta, mean, variance: [C] each
    ggml_tensor* conv_pointwise2_weight = nullptr;  // [C, H] or [1, C, H]
    ggml_tensor* conv_pointwise2_bias = nullptr;    // [H]
    ggml_tensor* bn_scale = nullptr;                // [C] F32, the batch norm folded at load
    ggml_tensor* bn_shift = nullptr;                // [C] F32
    ggml_tensor* norm_ff2_weight = nullptr;         // [H]
    ggml_tensor* norm_ff2_bias = nullptr;           // [H]
    ggml_tensor* ff2_up_weight = nullptr;           // [H, F]
    ggml_tensor* ff2_up_bias = nullptr;             // [F]
    ggml_tensor* ff2_down_weight = nullptr;         // [F, H]
    ggml_tensor* ff2_down_bias = nullptr;           // [H]
    ggml_tensor* norm_post_weight = nullptr;        // [H]
    ggml_tensor* norm_post_bias = nullptr;          // [H]
};

// The seven tensors the block-local attention reads.
struct GraniteAttentionWeights {
    ggml_tensor* norm_weight = nullptr;
    ggml_tensor* norm_bias = nullptr;  // may be null
    ggml_tensor* q_weight = nullptr;
    ggml_tensor* kv_weight = nullptr;
    ggml_tensor* rel_pos_emb = nullptr;
    ggml_tensor* out_weight = nullptr;
    ggml_tensor* out_bias = nullptr;  // may be null
};

inline GraniteAttentionWeights granite_attention_weights(const GraniteBlockWeights& w) {
    return {w.norm_attn_weight, w.norm_attn_bias,  w.attn_q_weight, w.attn_kv_weight,
            w.attn_rel_pos_emb, w.attn_out_weight, w.attn_out_bias};
}

}  // namespace auralis
