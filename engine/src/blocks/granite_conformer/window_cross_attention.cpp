#include "blocks/granite_conformer/window_cross_attention.h"

#include <cmath>

namespace auralis {

namespace {

// [width, n, windows] → [head_dim, n, heads, windows].
ggml_tensor* split_heads(ggml_context* ctx, ggml_tensor* x, int32_t heads, int32_t head_dim) {
    ggml_tensor* split = ggml_reshape_4d(ctx, ggml_cont(ctx, x), head_dim, heads, x->ne[1], x->ne[2]);
    return ggml_cont(ctx, ggml_permute(ctx, split, 0, 2, 1, 3));
}

}  // namespace

ggml_tensor* window_cross_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int32_t heads,
                                    int32_t head_dim) {
    const int64_t queries = q->ne[1], windows = q->ne[2];
    ggml_tensor* scores = ggml_mul_mat(ctx, split_heads(ctx, k, heads, head_dim), split_heads(ctx, q, heads, head_dim));
    const float scale = 1.0f / std::sqrt(float(head_dim));
    ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);  // [n_k, n_q, heads, windows]
    // Values as [n_k, head_dim, heads, windows], so the product sums over keys.
    ggml_tensor* v_split = ggml_reshape_4d(ctx, ggml_cont(ctx, v), head_dim, heads, v->ne[1], v->ne[2]);
    ggml_tensor* v_keys = ggml_cont(ctx, ggml_permute(ctx, v_split, 1, 2, 0, 3));
    ggml_tensor* out = ggml_mul_mat(ctx, v_keys, probs);  // [head_dim, n_q, heads, windows]
    ggml_tensor* merged = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));
    return ggml_reshape_3d(ctx, merged, int64_t(heads) * head_dim, queries, windows);
}

}  // namespace auralis
