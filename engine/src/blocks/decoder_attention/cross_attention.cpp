#include <limits>

#include "blocks/decoder_attention/attention_parts.h"
#include "blocks/decoder_attention/enc_dec_attention.h"

namespace auralis {

using encdec::Heads;

namespace {

constexpr int64_t kIntMax = std::numeric_limits<int32_t>::max();

}  // namespace

ggml_tensor* cross_attn(ggml_context* ctx, ggml_tensor* x, const EncDecKvCache& cache, ggml_tensor* W_q,
                        ggml_tensor* b_q, ggml_tensor* W_o, ggml_tensor* b_o, int32_t n_head, int32_t d_model,
                        int32_t layer, int32_t T_enc, bool flash, ggml_tensor* mask) {
    constexpr const char* kWho = "cross_attn";
    Heads h;
    const bool fits = encdec::heads_fit(kWho, n_head, d_model, &h) && encdec::tokens_fit(kWho, x, d_model, -1) &&
                      encdec::projection_fits(kWho, "q", W_q, b_q, d_model) &&
                      encdec::projection_fits(kWho, "out", W_o, b_o, d_model) &&
                      encdec::in_range(kWho, "layer", layer, 0, kIntMax) &&
                      encdec::in_range(kWho, "T_enc", T_enc, 1, kIntMax) &&
                      encdec::cache_holds(kWho, "cross keys", cache.cross_k, layer, T_enc, d_model) &&
                      encdec::cache_holds(kWho, "cross values", cache.cross_v, layer, T_enc, d_model) &&
                      encdec::mask_fits(kWho, mask, T_enc, x->ne[1], n_head, 1, flash);
    if (!fits) return nullptr;
    const int64_t tokens = x->ne[1], first = int64_t(layer) * T_enc;
    ggml_tensor* q = encdec::query_heads(ctx, encdec::project(ctx, W_q, b_q, x), h, tokens, 1);
    ggml_tensor* k = encdec::cache_heads(ctx, cache.cross_k, h, T_enc, 1, first, T_enc);
    ggml_tensor* v = encdec::cache_heads(ctx, cache.cross_v, h, T_enc, 1, first, T_enc);
    return encdec::project(ctx, W_o, b_o, encdec::attend(ctx, q, k, v, mask, h, flash));
}

ggml_tensor* cross_attn_batched(ggml_context* ctx, ggml_tensor* x, const EncDecKvCache& cache, ggml_tensor* mask,
                                ggml_tensor* W_q, ggml_tensor* b_q, ggml_tensor* W_o, ggml_tensor* b_o, int32_t n_head,
                                int32_t d_model, int32_t layer, int32_t T_enc, int32_t B) {
    constexpr const char* kWho = "cross_attn_batched";
    Heads h;
    const bool fits =
        encdec::heads_fit(kWho, n_head, d_model, &h) && encdec::batch_fits(kWho, B, cache.n_seq) &&
        encdec::tokens_fit(kWho, x, d_model, B) && encdec::projection_fits(kWho, "q", W_q, b_q, d_model) &&
        encdec::projection_fits(kWho, "out", W_o, b_o, d_model) && encdec::in_range(kWho, "layer", layer, 0, kIntMax) &&
        encdec::in_range(kWho, "T_enc", T_enc, 1, kIntMax) &&
        encdec::cache_holds(kWho, "cross keys", cache.cross_k, layer, int64_t(B) * T_enc, d_model) &&
        encdec::cache_holds(kWho, "cross values", cache.cross_v, layer, int64_t(B) * T_enc, d_model) &&
        encdec::mask_fits(kWho, mask, T_enc, 1, n_head, B, true);
    if (!fits) return nullptr;
    const int64_t first = int64_t(layer) * B * T_enc;
    ggml_tensor* q = encdec::query_heads(ctx, encdec::project(ctx, W_q, b_q, x), h, 1, B);
    ggml_tensor* k = encdec::cache_heads(ctx, cache.cross_k, h, T_enc, B, first, T_enc);
    ggml_tensor* v = encdec::cache_heads(ctx, cache.cross_v, h, T_enc, B, first, T_enc);
    return encdec::project(ctx, W_o, b_o, encdec::attend(ctx, q, k, v, mask, h, true));
}

}  // namespace auralis
