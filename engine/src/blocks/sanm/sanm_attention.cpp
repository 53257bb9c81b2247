#include "blocks/sanm/sanm_attention.h"

#include <cmath>

#include "blocks/attention/heads_attention.h"
#include "blocks/conformer/convolutions.h"
#include "blocks/graph.h"
#include "blocks/sanm/sanm_checks.h"

namespace auralis {

namespace {

constexpr const char* kWho = "sanm_attention";

// Rows [first, first + d_model) of every frame of qkv [3 * d_model, T, B].
ggml_tensor* qkv_part(ggml_context* ctx, ggml_tensor* qkv, int64_t d_model, int part) {
    return ggml_view_3d(ctx, qkv, d_model, qkv->ne[1], qkv->ne[2], qkv->nb[1], qkv->nb[2],
                        size_t(part) * size_t(d_model) * ggml_element_size(qkv));
}

// The memory block: every channel of v [d_model, T, B] (masked over time when
// a mask is set) convolved along time with its own kernel row, zero padding
// (K - 1) / 2 on each side, plus the unmasked v.
ggml_tensor* memory_block(ggml_context* ctx, ggml_tensor* v, const SanmBlockWeights& w, const SanmBlockContext& c) {
    const int64_t d = v->ne[0], frames = v->ne[1], batch = v->ne[2];
    const int pad = (c.kernel_size - 1) / 2;
    ggml_tensor* m = c.fsmn_mask != nullptr ? ggml_mul(ctx, v, c.fsmn_mask) : v;
    m = ggml_cont(ctx, ggml_transpose(ctx, m));  // [T, d_model, B]
    ggml_tensor* conv = nullptr;
    if (batch <= 1) {
        conv = depthwise_conv1d(ctx, w.fsmn_weight, m, 1, pad, 1);  // [T, d_model, 1], the kernel as stored
    } else {
        ggml_tensor* kernel = ggml_reshape_4d(ctx, contiguous(ctx, w.fsmn_weight), c.kernel_size, 1, 1, d);
        ggml_tensor* input = ggml_reshape_4d(ctx, m, frames, 1, d, batch);
        conv = depthwise_conv2d_direct(ctx, kernel, input, 1, 1, pad, 0, 1, 1);  // [T, 1, d_model, B]
        if (conv != nullptr) conv = ggml_reshape_3d(ctx, conv, frames, d, batch);
    }
    if (conv == nullptr) return nullptr;
    return ggml_add(ctx, ggml_cont(ctx, ggml_transpose(ctx, conv)), v);
}

// [d_model, T, B] → [head_dim, T, n_heads, B], contiguous.
ggml_tensor* split_heads(ggml_context* ctx, ggml_tensor* t, int64_t head_dim, int64_t heads) {
    ggml_tensor* h = ggml_reshape_4d(ctx, contiguous(ctx, t), head_dim, heads, t->ne[1], t->ne[2]);
    return ggml_cont(ctx, ggml_permute(ctx, h, 0, 2, 1, 3));
}

}  // namespace

ggml_tensor* sanm_attention(ggml_context* ctx, ggml_tensor* x, const SanmBlockWeights& w, const SanmBlockContext& c) {
    if (!sanm_attention_fits(kWho, x, w, c)) return nullptr;
    const int64_t d = c.d_model, heads = c.n_heads, head_dim = d / heads;
    const int64_t frames = x->ne[1], batch = x->ne[2];
    const float scale = 1.0f / std::sqrt(float(head_dim));

    ggml_tensor* qkv = add_if_present(ctx, mul_mat_f32(ctx, w.qkv_weight, x), w.qkv_bias);  // [3 * d_model, T, B]
    ggml_tensor* v = ggml_cont(ctx, qkv_part(ctx, qkv, d, 2));
    ggml_tensor* memory = memory_block(ctx, v, w, c);
    if (memory == nullptr) return nullptr;

    ggml_tensor* q = split_heads(ctx, qkv_part(ctx, qkv, d, 0), head_dim, heads);
    ggml_tensor* k = split_heads(ctx, qkv_part(ctx, qkv, d, 1), head_dim, heads);
    ggml_tensor* out =
        heads_attention(ctx, q, k, split_heads(ctx, v, head_dim, heads), c.attn_mask, scale, c.use_flash);
    out = ggml_reshape_3d(ctx, contiguous(ctx, out), d, frames, batch);
    ggml_tensor* y = add_if_present(ctx, mul_mat_f32(ctx, w.out_weight, out), w.out_bias);
    return ggml_add(ctx, y, memory);
}

}  // namespace auralis
