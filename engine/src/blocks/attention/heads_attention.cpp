/*
 * Computes attention per head, using ggml's fused operation only when no mask is given, and step
 * by step otherwise.
 */
#include "blocks/attention/heads_attention.h"

namespace auralis {

ggml_tensor* heads_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                             float scale, bool fused) {
    if (fused && mask == nullptr) return ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);
    ggml_tensor* scores = ggml_mul_mat(ctx, k, q);  // [T_k, T_q, n_heads, B]
    // Added before the softmax, so hidden keys get a weight of practically zero.
    if (mask != nullptr) scores = ggml_add(ctx, scores, mask);
    ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
    // ggml_mul_mat does not accept a transposed first operand, hence the contiguous copy.
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [T_k, head_dim, n_heads, B]
    ggml_tensor* out = ggml_mul_mat(ctx, vt, probs);                     // [head_dim, T_q, n_heads, B]
    return ggml_permute(ctx, out, 0, 2, 1, 3);
}

}  // namespace auralis
