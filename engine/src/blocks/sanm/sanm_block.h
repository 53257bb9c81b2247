// SAN-M encoder blocks: a pre-norm transformer block whose self-attention
// carries the memory branch of sanm_attention, followed by a ReLU
// feed-forward. Every builder checks its weights and settings against its
// input first and returns null after logging one line when they do not fit.
#pragma once

#include <ggml.h>

#include "blocks/sanm/sanm_records.h"

namespace auralis {

// Epsilon of the SAN-M layer norms.
inline constexpr float kSanmNormEps = 1e-12f;

// ggml_norm(x, 1e-12) over ne0, times weight [ne0], plus bias [ne0] when set.
ggml_tensor* sanm_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias);

// x [d_model, T, B] → fc2 · relu(fc1 · x + fc1.bias) + fc2.bias.
ggml_tensor* sanm_ffn(ggml_context* ctx, ggml_tensor* x, const SanmBlockWeights& weights);

// The first block of a stack whose input width d_in differs from d_model:
// a = sanm_attention(norm_attn(x)) with no residual, then a + ffn(norm_ffn(a)).
// x [d_in, T, B] → [d_model, T, B].
ggml_tensor* sanm_block_first(ggml_context* ctx, ggml_tensor* x, const SanmBlockWeights& weights,
                              const SanmBlockContext& context);

// a = x + sanm_attention(norm_attn(x)), then a + ffn(norm_ffn(a)).
// x [d_model, T, B] → [d_model, T, B].
ggml_tensor* sanm_block(ggml_context* ctx, ggml_tensor* x, const SanmBlockWeights& weights,
                        const SanmBlockContext& context);

}  // namespace auralis
