#include "arch/gigaam/gigaam_attention.h"

#include <cmath>

#include "blocks/graph.h"

namespace auralis::gigaam {

namespace {

ggml_tensor* project(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* bias, ggml_tensor* x) {
    return add_if_present(ctx, mul_mat_f32(ctx, weight, x), bias);
}

// [d_model, T, B] → [head_dim, T, n_heads, B], contiguous.
ggml_tensor* split_heads(ggml_context* ctx, ggml_tensor* x, int64_t head_dim, int64_t heads) {
    ggml_tensor* h = ggml_reshape_4d(ctx, x, head_dim, heads, x->ne[1], x->ne[2]);
    return ggml_cont(ctx, ggml_permute(ctx, h, 0, 2, 1, 3));
}

// The turned input: each head's values rotated in NEOX pairs (i, i + head_dim/2).
ggml_tensor* rotate(ggml_context* ctx, ggml_tensor* a, ggml_tensor* positions, int64_t head_dim, int64_t heads) {
    ggml_tensor* r = ggml_reshape_4d(ctx, a, head_dim, heads, a->ne[1], a->ne[2]);
    r = ggml_rope_ext(ctx, r, positions, nullptr, int(head_dim), GGML_ROPE_TYPE_NEOX, 0, kGigaamRotaryBase, 1.0f, 0.0f,
                      1.0f, 32.0f, 1.0f);
    return ggml_reshape_3d(ctx, r, a->ne[0], a->ne[1], a->ne[2]);
}

// Softmax attention with the optional padding mask: q, k, v [hd, T, H, B]
// → [d_model, T, B].
ggml_tensor* masked_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                              float scale, int64_t d_model) {
    ggml_tensor* scores = ggml_mul_mat(ctx, k, q);  // [T_k, T_q, H, B]
    if (mask != nullptr) scores = ggml_add(ctx, scores, mask);
    ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
    ggml_tensor* vt = ggml_cont(ctx, ggml_transpose(ctx, v));  // [T, hd, H, B]
    ggml_tensor* context = ggml_mul_mat(ctx, vt, probs);       // [hd, T_q, H, B]
    context = ggml_cont(ctx, ggml_permute(ctx, context, 0, 2, 1, 3));
    return ggml_reshape_3d(ctx, context, d_model, q->ne[1], q->ne[3]);
}

}  // namespace

ggml_tensor* gigaam_rotary_mhsa(ggml_context* ctx, ggml_tensor* a, ggml_tensor* positions,
                                const ConformerLayerWeights& w, const GigaamAttentionSettings& s) {
    const int64_t heads = s.n_heads, head_dim = s.d_model / s.n_heads;
    const float scale = 1.0f / std::sqrt(float(head_dim));
    ggml_tensor* r = rotate(ctx, a, positions, head_dim, heads);
    ggml_tensor* q = split_heads(ctx, project(ctx, w.linear_q_weight, w.linear_q_bias, r), head_dim, heads);
    ggml_tensor* k = split_heads(ctx, project(ctx, w.linear_k_weight, w.linear_k_bias, r), head_dim, heads);
    ggml_tensor* v = split_heads(ctx, project(ctx, w.linear_v_weight, w.linear_v_bias, a), head_dim, heads);
    ggml_tensor* context = nullptr;
    if (s.flash && s.pad_mask == nullptr) {
        context = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);  // [hd, H, T, B]
        context = ggml_reshape_3d(ctx, context, s.d_model, a->ne[1], a->ne[2]);
    } else {
        context = masked_attention(ctx, q, k, v, s.pad_mask, scale, s.d_model);
    }
    return project(ctx, w.linear_out_weight, w.linear_out_bias, context);
}

}  // namespace auralis::gigaam
