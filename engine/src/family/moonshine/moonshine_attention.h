// The attention of the Moonshine family: rotary position embeddings on the
// first n_rot values of each head only, and heads that may be widened with
// zeros to a multiple the model file asks for before the attention proper
// (the zeros change no score, and the widened part of the output is
// dropped again). Both encoders and the decoder build on these pieces.
//
// Head views follow the encoder-decoder blocks: queries, keys and values are
// [head_dim, tokens, heads, batch]; an attention result is [heads *
// head_dim, tokens * batch], the heads side by side within a column. Masks
// are additive F16 (0 visible, -inf hidden).
#pragma once

#include <ggml.h>

#include <cstdint>

namespace auralis {

// The geometry of one attention layer.
struct MoonshineHeads {
    int64_t count = 0;       // heads
    int64_t head_dim = 0;    // values per head in the projections
    int64_t padded_dim = 0;  // values per head inside the attention (>= head_dim)
    int32_t n_rot = 0;       // leading values of a head that rotate; even, 0 for none
    float rope_theta = 10000.0f;
    float scale = 1.0f;  // 1 / sqrt(head_dim), whatever the padding
    int64_t width() const { return count * head_dim; }
};

// The integer part of head_dim * factor with its lowest bit cleared.
int32_t moonshine_rotary_dims(int32_t head_dim, float factor);

// head_dim rounded up to a multiple of `multiple` when that is positive.
int64_t moonshine_padded_head_dim(int64_t head_dim, int32_t multiple);

// Heads of head_dim values each; rotary_factor 0 means no rotary part.
MoonshineHeads moonshine_heads(int32_t n_heads, int32_t head_dim, int32_t pad_multiple, float rotary_factor,
                               float rope_theta);

// x [head_dim, heads, tokens] with its first n_rot values of each head
// rotated by the positions (I32 [tokens]) in pairs of neighbours; x itself
// when the heads have no rotary part.
ggml_tensor* moonshine_rope(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, const MoonshineHeads& heads);

// q [d, tokens * batch] → [head_dim, tokens, heads, batch], contiguous.
ggml_tensor* moonshine_query_heads(ggml_context* ctx, ggml_tensor* q, const MoonshineHeads& heads, int64_t tokens,
                                   int64_t batch);

// Attention of q over k and v (any layout of [head_dim, n_kv, heads, batch],
// F32 or F16), widened to the padded head size when the heads are padded,
// fused or through an explicit softmax → [heads * head_dim, tokens * batch].
ggml_tensor* moonshine_attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                              const MoonshineHeads& heads, bool flash);

// Self-attention over all frames of an encoder: x [d_in, T] → [d_out, T]
// with Wq, Wk, Wv [d_in, heads * head_dim] and Wo [heads * head_dim, d_out].
// Rotary embeddings with `positions` when given (I32 [T]); the mask, when
// given, is F16 [T, T].
ggml_tensor* moonshine_encoder_attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* W_q, ggml_tensor* W_k,
                                         ggml_tensor* W_v, ggml_tensor* W_o, const MoonshineHeads& heads,
                                         ggml_tensor* positions, ggml_tensor* mask, bool flash);

}  // namespace auralis
