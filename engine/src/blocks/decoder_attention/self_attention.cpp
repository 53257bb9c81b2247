#include <limits>

#include "base/log.h"
#include "blocks/decoder_attention/attention_parts.h"
#include "blocks/decoder_attention/enc_dec_attention.h"

namespace auralis {

using encdec::Heads;

namespace {

constexpr int64_t kIntMax = std::numeric_limits<int32_t>::max();

bool graph_given(const char* who, const ggml_cgraph* graph) {
    if (graph != nullptr) return true;
    engine_log(kLogError, "%s: the graph that receives the cache writes is missing.", who);
    return false;
}

// The four projections of a self-attention layer.
struct Projections {
    ggml_tensor *W_q, *b_q, *W_k, *b_k, *W_v, *b_v, *W_o, *b_o;
};

// The checks every self-attention builder shares: the graph, the head
// geometry, the four projections, the layer and the cache's n_ctx.
bool self_common_fits(const char* who, ggml_cgraph* graph, const EncDecKvCache& cache, const Projections& p,
                      int32_t n_head, int32_t d_model, int32_t layer, Heads* heads) {
    return graph_given(who, graph) && encdec::heads_fit(who, n_head, d_model, heads) &&
           encdec::projection_fits(who, "q", p.W_q, p.b_q, d_model) &&
           encdec::projection_fits(who, "k", p.W_k, p.b_k, d_model) &&
           encdec::projection_fits(who, "v", p.W_v, p.b_v, d_model) &&
           encdec::projection_fits(who, "out", p.W_o, p.b_o, d_model) &&
           encdec::in_range(who, "layer", layer, 0, kIntMax) &&
           encdec::in_range(who, "the cache's n_ctx", cache.n_ctx, 1, kIntMax);
}

// Both self-cache tensors hold the layer's rows_per_layer rows.
bool self_cache_fits(const char* who, const EncDecKvCache& cache, int32_t layer, int64_t rows_per_layer,
                     int32_t d_model) {
    return encdec::cache_holds(who, "self keys", cache.self_k, layer, rows_per_layer, d_model) &&
           encdec::cache_holds(who, "self values", cache.self_v, layer, rows_per_layer, d_model);
}

// One token for each of `batch` sequences, x [d_model, batch]: keys and
// values scattered to the rows `rows_input` holds within each sequence's
// block (the layer's blocks start at layer_row), then attention over rows
// 0 .. n_kv - 1 of each block.
ggml_tensor* step_attention(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const EncDecKvCache& cache,
                            ggml_tensor* mask, ggml_tensor* rows_input, const Projections& p, const Heads& h,
                            int64_t layer_row, int64_t n_kv, int64_t batch, bool flash) {
    ggml_tensor* q = encdec::query_heads(ctx, encdec::project(ctx, p.W_q, p.b_q, x), h, 1, batch);
    ggml_tensor* rows = ggml_reshape_2d(ctx, rows_input, 1, batch);
    ggml_tensor* k_new = ggml_reshape_3d(ctx, encdec::project(ctx, p.W_k, p.b_k, x), h.d_model, 1, batch);
    ggml_tensor* v_new = ggml_reshape_3d(ctx, encdec::project(ctx, p.W_v, p.b_v, x), h.d_model, 1, batch);
    encdec::scatter_rows(ctx, graph, cache.self_k, k_new, rows, cache.n_ctx, layer_row);
    encdec::scatter_rows(ctx, graph, cache.self_v, v_new, rows, cache.n_ctx, layer_row);
    ggml_tensor* k = encdec::cache_heads(ctx, cache.self_k, h, n_kv, batch, layer_row, cache.n_ctx);
    ggml_tensor* v = encdec::cache_heads(ctx, cache.self_v, h, n_kv, batch, layer_row, cache.n_ctx);
    return encdec::project(ctx, p.W_o, p.b_o, encdec::attend(ctx, q, k, v, mask, h, flash));
}

}  // namespace

ggml_tensor* self_attn_prefill(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const EncDecKvCache& cache,
                               ggml_tensor* mask, ggml_tensor* W_q, ggml_tensor* b_q, ggml_tensor* W_k,
                               ggml_tensor* b_k, ggml_tensor* W_v, ggml_tensor* b_v, ggml_tensor* W_o, ggml_tensor* b_o,
                               int32_t n_head, int32_t d_model, int32_t layer, int32_t n_past, int32_t T, bool flash,
                               int32_t n_kv) {
    constexpr const char* kWho = "self_attn_prefill";
    const Projections p{W_q, b_q, W_k, b_k, W_v, b_v, W_o, b_o};
    const int64_t rows = n_kv > 0 ? int64_t(n_kv) : int64_t(n_past) + T;
    Heads h;
    const bool fits = self_common_fits(kWho, graph, cache, p, n_head, d_model, layer, &h) &&
                      encdec::tokens_fit(kWho, x, d_model, T) &&
                      encdec::in_range(kWho, "n_past", n_past, 0, cache.n_ctx) &&
                      encdec::in_range(kWho, "n_past + T", int64_t(n_past) + T, 1, cache.n_ctx) &&
                      encdec::in_range(kWho, "n_kv", rows, int64_t(n_past) + T, cache.n_ctx) &&
                      self_cache_fits(kWho, cache, layer, cache.n_ctx, d_model) &&
                      encdec::mask_fits(kWho, mask, rows, T, n_head, 1, flash);
    if (!fits) return nullptr;
    const int64_t layer_row = int64_t(layer) * cache.n_ctx;
    ggml_tensor* q = encdec::query_heads(ctx, encdec::project(ctx, p.W_q, p.b_q, x), h, T, 1);
    encdec::write_rows(ctx, graph, cache.self_k, encdec::project(ctx, p.W_k, p.b_k, x), layer_row + n_past);
    encdec::write_rows(ctx, graph, cache.self_v, encdec::project(ctx, p.W_v, p.b_v, x), layer_row + n_past);
    ggml_tensor* k = encdec::cache_heads(ctx, cache.self_k, h, rows, 1, layer_row, cache.n_ctx);
    ggml_tensor* v = encdec::cache_heads(ctx, cache.self_v, h, rows, 1, layer_row, cache.n_ctx);
    return encdec::project(ctx, p.W_o, p.b_o, encdec::attend(ctx, q, k, v, mask, h, flash));
}

ggml_tensor* self_attn_step(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const EncDecKvCache& cache,
                            ggml_tensor* mask, ggml_tensor* position, ggml_tensor* W_q, ggml_tensor* b_q,
                            ggml_tensor* W_k, ggml_tensor* b_k, ggml_tensor* W_v, ggml_tensor* b_v, ggml_tensor* W_o,
                            ggml_tensor* b_o, int32_t n_head, int32_t d_model, int32_t layer, int32_t n_kv,
                            bool flash) {
    constexpr const char* kWho = "self_attn_step";
    const Projections p{W_q, b_q, W_k, b_k, W_v, b_v, W_o, b_o};
    Heads h;
    const bool fits = self_common_fits(kWho, graph, cache, p, n_head, d_model, layer, &h) &&
                      encdec::tokens_fit(kWho, x, d_model, 1) &&
                      encdec::rows_input_fits(kWho, "position", position, 1) &&
                      encdec::in_range(kWho, "n_kv", n_kv, 1, cache.n_ctx) &&
                      self_cache_fits(kWho, cache, layer, cache.n_ctx, d_model) &&
                      encdec::mask_fits(kWho, mask, n_kv, 1, n_head, 1, flash);
    if (!fits) return nullptr;
    return step_attention(ctx, graph, x, cache, mask, position, p, h, int64_t(layer) * cache.n_ctx, n_kv, 1, flash);
}

ggml_tensor* self_attn_step_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const EncDecKvCache& cache,
                                    ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* W_q, ggml_tensor* b_q,
                                    ggml_tensor* W_k, ggml_tensor* b_k, ggml_tensor* W_v, ggml_tensor* b_v,
                                    ggml_tensor* W_o, ggml_tensor* b_o, int32_t n_head, int32_t d_model, int32_t layer,
                                    int32_t n_kv, int32_t B) {
    constexpr const char* kWho = "self_attn_step_batched";
    const Projections p{W_q, b_q, W_k, b_k, W_v, b_v, W_o, b_o};
    Heads h;
    const bool fits = self_common_fits(kWho, graph, cache, p, n_head, d_model, layer, &h) &&
                      encdec::batch_fits(kWho, B, cache.n_seq) && encdec::tokens_fit(kWho, x, d_model, B) &&
                      encdec::rows_input_fits(kWho, "positions", positions, B) &&
                      encdec::in_range(kWho, "n_kv", n_kv, 1, cache.n_ctx) &&
                      self_cache_fits(kWho, cache, layer, int64_t(B) * cache.n_ctx, d_model) &&
                      encdec::mask_fits(kWho, mask, n_kv, 1, n_head, B, true);
    if (!fits) return nullptr;
    const int64_t layer_row = int64_t(layer) * B * cache.n_ctx;
    return step_attention(ctx, graph, x, cache, mask, positions, p, h, layer_row, n_kv, B, true);
}

}  // namespace auralis
