// Multi-head attention with its four projections, and the GELU feed-forward:
// the pieces of a pre-norm transformer block that the Whisper-style encoders
// and decoders share. Queries come from x, keys and values from src (x
// itself for self-attention, the encoder states for cross-attention).
#pragma once

#include <ggml.h>

#include <cstdint>

#include "blocks/attention/attention_projections.h"

namespace auralis {

// x [d_model, T, B] attending over src [d_model, S, B] under an additive
// mask (null, or [S, T] F16 for the fused attention) with scale
// 1 / sqrt(d_model / n_heads) → [d_model, T, B] after the output
// projection. Null after one line led by `who` when the heads do not divide
// d_model.
ggml_tensor* projected_attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* src, ggml_tensor* mask,
                                 const AttentionProjections& p, int32_t n_heads, int32_t d_model, bool flash,
                                 const char* who);

// fc2 · GELU(fc1 · x + fc1_b) + fc2_b, GELU in its exact erf form.
ggml_tensor* gelu_feed_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* fc1_w, ggml_tensor* fc1_b,
                               ggml_tensor* fc2_w, ggml_tensor* fc2_b);

}  // namespace auralis
