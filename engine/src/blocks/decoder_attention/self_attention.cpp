/*
 * Builds the nodes with which new decoder tokens store their keys and values in the self cache and
 * attend over it. A prompt is written as one run of consecutive rows, while a step scatters one
 * row for each sequence to a place known only at run time. Both step builders check their
 * arguments, work out where the layer starts, and hand over to the same step_attention. In each
 * path the cache writes enter the graph before the reads are built, and that order is what lets a
 * token see its own key and value.
 */
#include <limits>

#include "base/log.h"
#include "blocks/decoder_attention/attention_parts.h"
#include "blocks/decoder_attention/enc_dec_attention.h"

namespace auralis {

using encdec::Heads;

namespace {

constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// Only self-attention needs this check, because its cache writes are added to the graph directly
// instead of being reached through the returned tensor.
bool graph_given(const char* who, const ggml_cgraph* graph) {
    if (graph != nullptr) return true;
    engine_log(kLogError, "%s: the graph that receives the cache writes is missing.", who);
    return false;
}

// The checks every self-attention builder shares: the graph, the head
// geometry, the four projections, the layer and the cache's n_ctx.
bool self_common_fits(const char* who, ggml_cgraph* graph, const EncDecKvCache& cache, const AttentionProjections& p,
                      const DecoderAttentionGeometry& g, Heads* heads) {
    // A failed check stops the chain, so `heads` may be used only after a true result. All four
    // projections are checked, as keys and values are computed here, unlike in cross-attention.
    return graph_given(who, graph) && encdec::heads_fit(who, g.n_head, g.d_model, heads) &&
           encdec::projection_fits(who, "q", p.q_w, p.q_b, g.d_model) &&
           encdec::projection_fits(who, "k", p.k_w, p.k_b, g.d_model) &&
           encdec::projection_fits(who, "v", p.v_w, p.v_b, g.d_model) &&
           encdec::projection_fits(who, "out", p.out_w, p.out_b, g.d_model) &&
           encdec::in_range(who, "layer", g.layer, 0, kInt32Max) &&
           encdec::in_range(who, "the cache's n_ctx", cache.n_ctx, 1, kInt32Max);
}

// Both self-cache tensors hold the layer's rows_per_layer rows.
bool self_cache_fits(const char* who, const EncDecKvCache& cache, int32_t layer, int64_t rows_per_layer,
                     int32_t d_model) {
    // rows_per_layer covers all sequences of a layer: n_ctx for a single run, B * n_ctx for a
    // batch.
    return encdec::cache_holds(who, "self keys", cache.self_k, layer, rows_per_layer, d_model) &&
           encdec::cache_holds(who, "self values", cache.self_v, layer, rows_per_layer, d_model);
}

// The rows one step writes and reads: each of `batch` sequences writes the
// row `input` holds within its block (the layer's blocks start at
// layer_row) and attends over rows 0 .. n_kv - 1 of its block.
struct StepRows {
    ggml_tensor* input = nullptr;
    // For layer 2, 4 sequences and n_ctx 448 this is 2 * 4 * 448 = 3584. Sequence 3 then starts at
    // row 3584 + 3 * 448 = 4928, and its position 10 is row 4938.
    int64_t layer_row = 0;
    int64_t n_kv = 0;
    int64_t batch = 0;
};

// One token for each sequence, x [d_model, batch]: keys and values
// scattered to the step's rows, then attention over the rows attended.
ggml_tensor* step_attention(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const EncDecKvCache& cache,
                            ggml_tensor* mask, const AttentionProjections& p, const Heads& h, const StepRows& s,
                            bool flash) {
    ggml_tensor* q = encdec::query_heads(ctx, encdec::project(ctx, p.q_w, p.q_b, x), h, 1, s.batch);
    // Shaped as one index per sequence, to pair with the single new row per sequence in k_new and
    // v_new.
    ggml_tensor* rows = ggml_reshape_2d(ctx, s.input, 1, s.batch);
    ggml_tensor* k_new = ggml_reshape_3d(ctx, encdec::project(ctx, p.k_w, p.k_b, x), h.d_model, 1, s.batch);
    ggml_tensor* v_new = ggml_reshape_3d(ctx, encdec::project(ctx, p.v_w, p.v_b, x), h.d_model, 1, s.batch);
    // Nothing returned by the two writes is used, and the reads below take the cache tensors
    // themselves. Only the order in which nodes enter the graph puts the writes first, so these
    // calls must stay ahead of any read.
    encdec::scatter_rows(ctx, graph, cache.self_k, k_new, rows, cache.n_ctx, s.layer_row);
    encdec::scatter_rows(ctx, graph, cache.self_v, v_new, rows, cache.n_ctx, s.layer_row);
    // n_kv rows are read from each sequence's block, but the blocks lie n_ctx rows apart, so the
    // two numbers must not be swapped or merged.
    ggml_tensor* k = encdec::cache_heads(ctx, cache.self_k, h, s.n_kv, s.batch, s.layer_row, cache.n_ctx);
    ggml_tensor* v = encdec::cache_heads(ctx, cache.self_v, h, s.n_kv, s.batch, s.layer_row, cache.n_ctx);
    return encdec::project(ctx, p.out_w, p.out_b, encdec::attend(ctx, q, k, v, mask, h, flash));
}

}  // namespace

ggml_tensor* self_attn_prefill(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const EncDecKvCache& cache,
                               ggml_tensor* mask, const AttentionProjections& p, const DecoderAttentionGeometry& g,
                               const PromptRows& prompt, bool flash) {
    constexpr const char* kWho = "self_attn_prefill";
    const int32_t n_past = prompt.n_past, T = prompt.T;
    // An n_kv of 0 or less falls back to exactly the rows filled once the prompt is written:
    // n_past 5 and T 3 give 8. The sum is made in 64 bits, so large inputs reach the range checks
    // without wrapping.
    const int64_t rows = g.n_kv > 0 ? int64_t(g.n_kv) : int64_t(n_past) + T;
    Heads h;
    // The lower bound for n_kv is n_past + T, so the attention cannot leave out rows this prompt
    // writes. n_ctx bounds it from above, which keeps the reads inside the layer's block.
    const bool fits = self_common_fits(kWho, graph, cache, p, g, &h) && encdec::tokens_fit(kWho, x, g.d_model, T) &&
                      encdec::in_range(kWho, "n_past", n_past, 0, cache.n_ctx) &&
                      encdec::in_range(kWho, "n_past + T", int64_t(n_past) + T, 1, cache.n_ctx) &&
                      encdec::in_range(kWho, "n_kv", rows, int64_t(n_past) + T, cache.n_ctx) &&
                      self_cache_fits(kWho, cache, g.layer, cache.n_ctx, g.d_model) &&
                      encdec::mask_fits(kWho, mask, rows, T, g.n_head, 1, flash);
    if (!fits) return nullptr;
    // For layer 2 and n_ctx 448 the block starts at row 896. A prompt of 3 tokens with n_past 5
    // then writes rows 901 to 903.
    const int64_t layer_row = int64_t(g.layer) * cache.n_ctx;
    ggml_tensor* q = encdec::query_heads(ctx, encdec::project(ctx, p.q_w, p.q_b, x), h, T, 1);
    // Keys and values are stored before being split into heads, as whole rows of d_model elements,
    // and cache_heads takes them up again below together with the earlier rows.
    encdec::write_rows(ctx, graph, cache.self_k, encdec::project(ctx, p.k_w, p.k_b, x), layer_row + n_past);
    encdec::write_rows(ctx, graph, cache.self_v, encdec::project(ctx, p.v_w, p.v_b, x), layer_row + n_past);
    ggml_tensor* k = encdec::cache_heads(ctx, cache.self_k, h, rows, 1, layer_row, cache.n_ctx);
    ggml_tensor* v = encdec::cache_heads(ctx, cache.self_v, h, rows, 1, layer_row, cache.n_ctx);
    return encdec::project(ctx, p.out_w, p.out_b, encdec::attend(ctx, q, k, v, mask, h, flash));
}

ggml_tensor* self_attn_step(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const EncDecKvCache& cache,
                            ggml_tensor* mask, ggml_tensor* position, const AttentionProjections& p,
                            const DecoderAttentionGeometry& g, bool flash) {
    constexpr const char* kWho = "self_attn_step";
    Heads h;
    const bool fits = self_common_fits(kWho, graph, cache, p, g, &h) && encdec::tokens_fit(kWho, x, g.d_model, 1) &&
                      encdec::rows_input_fits(kWho, "position", position, 1) &&
                      encdec::in_range(kWho, "n_kv", g.n_kv, 1, cache.n_ctx) &&
                      self_cache_fits(kWho, cache, g.layer, cache.n_ctx, g.d_model) &&
                      encdec::mask_fits(kWho, mask, g.n_kv, 1, g.n_head, 1, flash);
    if (!fits) return nullptr;
    // The row held by `position` is unknown while the graph is built, so the caller has to choose
    // n_kv large enough to cover it.
    const StepRows rows{position, int64_t(g.layer) * cache.n_ctx, g.n_kv, 1};
    return step_attention(ctx, graph, x, cache, mask, p, h, rows, flash);
}

ggml_tensor* self_attn_step_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const EncDecKvCache& cache,
                                    ggml_tensor* mask, ggml_tensor* positions, const AttentionProjections& p,
                                    const DecoderAttentionGeometry& g, int32_t B) {
    constexpr const char* kWho = "self_attn_step_batched";
    Heads h;
    // B * n_ctx rows are required for each layer, and the mask is checked for the fused attention
    // because this builder has no other mode.
    const bool fits = self_common_fits(kWho, graph, cache, p, g, &h) && encdec::batch_fits(kWho, B, cache.n_seq) &&
                      encdec::tokens_fit(kWho, x, g.d_model, B) &&
                      encdec::rows_input_fits(kWho, "positions", positions, B) &&
                      encdec::in_range(kWho, "n_kv", g.n_kv, 1, cache.n_ctx) &&
                      self_cache_fits(kWho, cache, g.layer, int64_t(B) * cache.n_ctx, g.d_model) &&
                      encdec::mask_fits(kWho, mask, g.n_kv, 1, g.n_head, B, true);
    if (!fits) return nullptr;
    // Each layer holds B blocks of n_ctx rows, so B belongs in the offset; without it, layer 1
    // would start inside layer 0's second sequence.
    const StepRows rows{positions, int64_t(g.layer) * B * cache.n_ctx, g.n_kv, B};
    return step_attention(ctx, graph, x, cache, mask, p, h, rows, true);
}

}  // namespace auralis
