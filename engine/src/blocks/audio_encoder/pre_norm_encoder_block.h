// One block of the Whisper-style audio encoders: affine layer norm,
// multi-head self-attention in which every frame sees every frame, the
// residual, a second layer norm and the GELU feed-forward with its residual.
#pragma once

#include <ggml.h>

#include <cstdint>

#include "blocks/attention/projected_attention.h"

namespace auralis {

struct PreNormEncoderBlockWeights {
    ggml_tensor* norm_attn_w = nullptr;  // [D]
    ggml_tensor* norm_attn_b = nullptr;  // [D]
    AttentionProjections attention;      // [D, D] each, biases optional
    ggml_tensor* norm_ffn_w = nullptr;   // [D]
    ggml_tensor* norm_ffn_b = nullptr;   // [D]
    ggml_tensor* fc1_w = nullptr;        // [D, F]
    ggml_tensor* fc1_b = nullptr;        // [F]
    ggml_tensor* fc2_w = nullptr;        // [F, D]
    ggml_tensor* fc2_b = nullptr;        // [D]
};

// x [D, T] → [D, T]. Null after one line led by `who` when the heads do not
// divide D.
ggml_tensor* pre_norm_encoder_block(ggml_context* ctx, ggml_tensor* x, const PreNormEncoderBlockWeights& b,
                                    int32_t n_heads, int32_t d_model, bool flash, const char* who);

}  // namespace auralis
