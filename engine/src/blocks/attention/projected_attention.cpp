/*
 * Builds the graph for a projected attention layer and for a two-layer feed-forward step, using
 * the shared encdec helpers. Queries come from x, keys and values from src, so passing the same
 * tensor twice gives self-attention.
 */
#include "blocks/attention/projected_attention.h"

#include "blocks/decoder_attention/attention_parts.h"

namespace auralis {

ggml_tensor* projected_attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* src, ggml_tensor* mask,
                                 const AttentionProjections& p, int32_t n_heads, int32_t d_model, bool flash,
                                 const char* who) {
    encdec::Heads heads;
    // Returns null before any node is added; callers must test the result.
    if (!encdec::heads_fit(who, n_heads, d_model, &heads)) return nullptr;
    const int64_t T = x->ne[1], S = src->ne[1], B = x->ne[2];
    ggml_tensor* q = encdec::query_heads(ctx, encdec::project(ctx, p.q_w, p.q_b, x), heads, T, B);
    ggml_tensor* k = encdec::query_heads(ctx, encdec::project(ctx, p.k_w, p.k_b, src), heads, S, B);
    ggml_tensor* v = encdec::query_heads(ctx, encdec::project(ctx, p.v_w, p.v_b, src), heads, S, B);
    // Joins the heads again: [head_dim, n_heads, T, B] becomes [d_model, T, B], which needs
    // head_dim × n_heads = d_model.
    ggml_tensor* attended = ggml_reshape_3d(ctx, encdec::attend(ctx, q, k, v, mask, heads, flash), d_model, T, B);
    return encdec::project(ctx, p.out_w, p.out_b, attended);
}

ggml_tensor* gelu_feed_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* fc1_w, ggml_tensor* fc1_b,
                               ggml_tensor* fc2_w, ggml_tensor* fc2_b) {
    ggml_tensor* hidden = ggml_gelu_erf(ctx, encdec::project(ctx, fc1_w, fc1_b, x));
    return encdec::project(ctx, fc2_w, fc2_b, hidden);
}

}  // namespace auralis
