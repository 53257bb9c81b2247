/*
 * Builds the ggml graph nodes for multi-head attention with partly rotated, optionally padded
 * heads; the numbers are computed later, when the graph runs. The geometry is derived once in
 * moonshine_heads and read by the other builders, so rotation, padding and scaling agree. In the
 * encoder path the projections are split into heads, queries and keys are rotated, and
 * moonshine_attend widens, attends and narrows again before the output projection.
 */
#include "family/moonshine/moonshine_attention.h"

#include <cmath>

#include "blocks/decoder_attention/attention_parts.h"
#include "blocks/graph.h"

namespace auralis {

namespace {

// x as F32 [padded_dim, ...]: the extra values of each head are zeros.
ggml_tensor* widen(ggml_context* ctx, ggml_tensor* x, const MoonshineHeads& heads) {
    // Both branches give a packed F32 tensor, whatever view or F16 layout came in, ready for the
    // padding.
    ggml_tensor* f32 = x->type == GGML_TYPE_F32 ? ggml_cont(ctx, x) : ggml_cast(ctx, x, GGML_TYPE_F32);
    return ggml_pad(ctx, f32, int(heads.padded_dim - heads.head_dim), 0, 0, 0);
}

}  // namespace

int32_t moonshine_rotary_dims(int32_t head_dim, float factor) {
    // The product in single precision, as the factor is stored: 40 * 0.9f
    // is 36 there, 35.99... in double precision.
    const float rotated = std::floor(float(head_dim) * factor);
    // Written as a negation so that NaN also ends in 0, before the cast to an integer.
    if (!(rotated > 0.0f)) return 0;
    // Rotation works on pairs, so an odd count loses one: head_dim 42 with factor 0.5 gives 21,
    // then 20.
    return static_cast<int32_t>(rotated) & ~int32_t{1};
}

int64_t moonshine_padded_head_dim(int64_t head_dim, int32_t multiple) {
    if (multiple <= 0) return head_dim;
    // Integer division rounds up: 36 with multiple 8 gives 43 / 8 = 5, then 40.
    return (head_dim + multiple - 1) / multiple * multiple;
}

MoonshineHeads moonshine_heads(int32_t n_heads, int32_t head_dim, int32_t pad_multiple, float rotary_factor,
                               float rope_theta) {
    MoonshineHeads heads;
    heads.count = n_heads;
    heads.head_dim = head_dim;
    heads.padded_dim = moonshine_padded_head_dim(head_dim, pad_multiple);
    heads.n_rot = moonshine_rotary_dims(head_dim, rotary_factor);
    heads.rope_theta = rope_theta;
    // Taken from the unpadded size because the added zeros contribute nothing to a dot product;
    // head_dim 64 gives 0.125.
    heads.scale = 1.0f / std::sqrt(float(head_dim));
    return heads;
}

ggml_tensor* moonshine_rope(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, const MoonshineHeads& heads) {
    if (heads.n_rot <= 0 || positions == nullptr) return x;
    // ggml matches the positions against the third dimension of x, so this must come before tokens
    // and heads are swapped. Values past n_rot pass through unrotated.
    return ggml_rope_ext(ctx, x, positions, nullptr, heads.n_rot, 0, 0, heads.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f,
                         1.0f);
}

ggml_tensor* moonshine_query_heads(ggml_context* ctx, ggml_tensor* q, const MoonshineHeads& heads, int64_t tokens,
                                   int64_t batch) {
    ggml_tensor* split = ggml_reshape_4d(ctx, q, heads.head_dim, heads.count, tokens, batch);
    return ggml_cont(ctx, ggml_permute(ctx, split, 0, 2, 1, 3));
}

ggml_tensor* moonshine_attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                              const MoonshineHeads& heads, bool flash) {
    const bool padded = heads.padded_dim > heads.head_dim;
    encdec::Heads inner;
    inner.count = heads.count;
    inner.head_dim = heads.padded_dim;
    // The shared attention sees only the padded geometry, so its output columns are this wide, not
    // heads.width().
    inner.d_model = heads.count * heads.padded_dim;
    inner.scale = heads.scale;
    if (!padded) return encdec::attend(ctx, q, k, v, mask, inner, flash);
    ggml_tensor* out = encdec::attend(ctx, widen(ctx, q, heads), widen(ctx, k, heads), widen(ctx, v, heads), mask,
                                      inner, flash);  // [padded_dim * heads, columns]
    const int64_t columns = out->ne[1];
    const size_t element = ggml_element_size(out);
    // Steps over the zeros at the end of each head: with 8 heads of 36 padded to 40, the view
    // takes 36 values every 40, and columns start 320 apart.
    ggml_tensor* kept = ggml_view_3d(ctx, out, heads.head_dim, heads.count, columns, size_t(heads.padded_dim) * element,
                                     size_t(inner.d_model) * element, 0);
    // The view has gaps, so it is packed before the reshape joins the heads, 288 values a column
    // in that example.
    return ggml_reshape_2d(ctx, ggml_cont(ctx, kept), heads.width(), columns);
}

ggml_tensor* moonshine_encoder_attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* W_q, ggml_tensor* W_k,
                                         ggml_tensor* W_v, ggml_tensor* W_o, const MoonshineHeads& heads,
                                         ggml_tensor* positions, ggml_tensor* mask, bool flash) {
    const int64_t frames = x->ne[1];
    auto head_major = [&](ggml_tensor* weight, bool rotate) {
        ggml_tensor* split = ggml_reshape_3d(ctx, mul_mat_f32(ctx, weight, x), heads.head_dim, heads.count, frames);
        if (rotate) split = moonshine_rope(ctx, split, positions, heads);
        return ggml_cont(ctx, ggml_permute(ctx, split, 0, 2, 1, 3));  // [head_dim, frames, heads]
    };
    ggml_tensor* q = head_major(W_q, true);
    ggml_tensor* k = head_major(W_k, true);
    // Values stay unrotated: position affects how strongly frames attend to each other, not the
    // content that is mixed.
    ggml_tensor* v = head_major(W_v, false);
    return mul_mat_f32(ctx, W_o, moonshine_attend(ctx, q, k, v, mask, heads, flash));
}

}  // namespace auralis
