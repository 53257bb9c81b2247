/*
 * Builds the nodes with which decoder tokens attend over the encoder's cached keys and values, for
 * one sequence or for a batch. Both builders take the same path: one chain of checks, then queries
 * projected from x, keys and values taken from the layer's rows of the cross cache, attention, and
 * the output projection. They only read the cache, so they need no graph to order writes in, and
 * the cross rows must be filled before the graph runs. The builders differ in what the second
 * dimension of x means and in where a layer's rows begin.
 */
#include <limits>

#include "blocks/decoder_attention/attention_parts.h"
#include "blocks/decoder_attention/enc_dec_attention.h"

namespace auralis {

using encdec::Heads;

namespace {

// Layer and T_enc are 32-bit values already, so with this upper bound the lower bound is the real
// test.
constexpr int64_t kIntMax = std::numeric_limits<int32_t>::max();

}  // namespace

ggml_tensor* cross_attn(ggml_context* ctx, ggml_tensor* x, const EncDecKvCache& cache, const AttentionProjections& p,
                        const DecoderAttentionGeometry& g, bool flash, ggml_tensor* mask) {
    constexpr const char* kWho = "cross_attn";
    const int32_t T_enc = g.n_kv;
    Heads h;
    // The order of the chain matters: heads_fit is handed h to fill, and x->ne[1] is read for the
    // mask check only after tokens_fit has accepted x. The token count is passed as -1 because it
    // is taken from x instead of being known beforehand.
    const bool fits = encdec::heads_fit(kWho, g.n_head, g.d_model, &h) && encdec::tokens_fit(kWho, x, g.d_model, -1) &&
                      encdec::projection_fits(kWho, "q", p.q_w, p.q_b, g.d_model) &&
                      encdec::projection_fits(kWho, "out", p.out_w, p.out_b, g.d_model) &&
                      encdec::in_range(kWho, "layer", g.layer, 0, kIntMax) &&
                      encdec::in_range(kWho, "T_enc", T_enc, 1, kIntMax) &&
                      encdec::cache_holds(kWho, "cross keys", cache.cross_k, g.layer, T_enc, g.d_model) &&
                      encdec::cache_holds(kWho, "cross values", cache.cross_v, g.layer, T_enc, g.d_model) &&
                      encdec::mask_fits(kWho, mask, T_enc, x->ne[1], g.n_head, 1, flash);
    if (!fits) return nullptr;
    // With one sequence a layer owns T_enc consecutive rows, so layer 2 with T_enc 1500 starts at
    // row 3000. The product is widened to 64 bits before multiplying.
    const int64_t tokens = x->ne[1], first = int64_t(g.layer) * T_enc;
    ggml_tensor* q = encdec::query_heads(ctx, encdec::project(ctx, p.q_w, p.q_b, x), h, tokens, 1);
    ggml_tensor* k = encdec::cache_heads(ctx, cache.cross_k, h, T_enc, 1, first, T_enc);
    ggml_tensor* v = encdec::cache_heads(ctx, cache.cross_v, h, T_enc, 1, first, T_enc);
    return encdec::project(ctx, p.out_w, p.out_b, encdec::attend(ctx, q, k, v, mask, h, flash));
}

ggml_tensor* cross_attn_batched(ggml_context* ctx, ggml_tensor* x, const EncDecKvCache& cache, ggml_tensor* mask,
                                const AttentionProjections& p, const DecoderAttentionGeometry& g, int32_t B) {
    constexpr const char* kWho = "cross_attn_batched";
    const int32_t T_enc = g.n_kv;
    Heads h;
    const bool fits =
        encdec::heads_fit(kWho, g.n_head, g.d_model, &h) && encdec::batch_fits(kWho, B, cache.n_seq) &&
        encdec::tokens_fit(kWho, x, g.d_model, B) && encdec::projection_fits(kWho, "q", p.q_w, p.q_b, g.d_model) &&
        encdec::projection_fits(kWho, "out", p.out_w, p.out_b, g.d_model) &&
        encdec::in_range(kWho, "layer", g.layer, 0, kIntMax) && encdec::in_range(kWho, "T_enc", T_enc, 1, kIntMax) &&
        encdec::cache_holds(kWho, "cross keys", cache.cross_k, g.layer, int64_t(B) * T_enc, g.d_model) &&
        encdec::cache_holds(kWho, "cross values", cache.cross_v, g.layer, int64_t(B) * T_enc, g.d_model) &&
        encdec::mask_fits(kWho, mask, T_enc, 1, g.n_head, B, true);
    if (!fits) return nullptr;
    // B takes the place of n_seq in the cache's row formula, which is why batch_fits is given
    // both. For layer 2, B 4 and T_enc 1500 the layer starts at row 12000, and sequence 3 at row
    // 16500.
    const int64_t first = int64_t(g.layer) * B * T_enc;
    // The columns of x are one token for each of B sequences here, not B tokens of one sequence as
    // in cross_attn, so each query meets only its own sequence's rows.
    ggml_tensor* q = encdec::query_heads(ctx, encdec::project(ctx, p.q_w, p.q_b, x), h, 1, B);
    ggml_tensor* k = encdec::cache_heads(ctx, cache.cross_k, h, T_enc, B, first, T_enc);
    ggml_tensor* v = encdec::cache_heads(ctx, cache.cross_v, h, T_enc, B, first, T_enc);
    return encdec::project(ctx, p.out_w, p.out_b, encdec::attend(ctx, q, k, v, mask, h, true));
}

}  // namespace auralis
