/*
 * Builds graph nodes only: one multiplication yields both halves, two views split them, and the
 * gated product goes through the second projection.
 */
#include "family/moonshine/moonshine_gated_ffn.h"

#include "blocks/graph.h"

namespace auralis {

ggml_tensor* moonshine_gated_ffn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* fc1_w, ggml_tensor* fc1_b,
                                 ggml_tensor* fc2_w, ggml_tensor* fc2_b, int64_t inner) {
    ggml_tensor* h = add_if_present(ctx, mul_mat_f32(ctx, fc1_w, x), fc1_b);  // [2 * inner, n]
    const int64_t tokens = h->ne[1];
    ggml_tensor* value = ggml_cont(ctx, ggml_view_2d(ctx, h, inner, tokens, h->nb[1], 0));
    // With inner 4 and 4-byte elements, the gate starts 16 bytes into each column of 8.
    ggml_tensor* gate =
        ggml_cont(ctx, ggml_view_2d(ctx, h, inner, tokens, h->nb[1], size_t(inner) * ggml_element_size(h)));
    return add_if_present(ctx, mul_mat_f32(ctx, fc2_w, ggml_mul(ctx, ggml_silu(ctx, gate), value)), fc2_b);
}

}  // namespace auralis
