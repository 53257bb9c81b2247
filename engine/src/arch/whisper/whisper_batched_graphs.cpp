/*
 * Builds two ggml graphs over one shared cache: the first turns the stacked encoder states into
 * cross keys and values for each decoder layer, the second advances each sequence by one token and
 * attends over those stored rows. The cross graph therefore has to be computed before the first
 * step, which takes no encoder states of its own. Both builders compare the cache with the batch
 * before they create a tensor, and store the graph pointer last, so a caller tests that pointer
 * before using the inputs.
 */
#include "arch/whisper/whisper_batched_graphs.h"

#include "arch/whisper/whisper_decoder_parts.h"
#include "base/log.h"
#include "blocks/decoder_attention/attention_parts.h"
#include "blocks/decoder_attention/enc_dec_attention.h"
#include "blocks/graph.h"

namespace auralis::whisper {

namespace {

// Node capacities for ggml_new_graph_custom. ggml asserts when a graph outgrows its capacity, so
// they bound what a layer may add: with 32 decoder layers, about 256 nodes each here and 512 each
// in the step.
constexpr int32_t kCrossKvNodes = 8192;
constexpr int32_t kStepNodes = 16384;

ggml_tensor* batch_input(ggml_context* ctx, ggml_type type, const char* name, int64_t ne0, int64_t ne1, int64_t ne2,
                         int64_t ne3) {
    ggml_tensor* t = ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
    ggml_set_input(t);
    return name_tensor(t, name);
}

// The cache was made for this batch: its sequences and encoder rows.
bool cache_matches(const char* who, const WhisperKvCache& cache, int32_t T_enc_max, int32_t n_seq) {
    // Equality is required, not just enough room: the row offsets below are computed from the
    // batch's own sizes, and a larger cache would place its layers elsewhere.
    if (cache.buffer != nullptr && cache.n_seq == n_seq && cache.T_enc == T_enc_max) return true;
    engine_log(kLogError, "%s: the cache holds %d sequences of %d encoder rows, the batch %d of %d", who, cache.n_seq,
               cache.T_enc, n_seq, T_enc_max);
    return false;
}

}  // namespace

DecoderGraph build_cross_kv_graph_batched(ggml_context* ctx, const WhisperWeights& w, const WhisperHparams& hp,
                                          const WhisperKvCache& cache, int32_t T_enc_max, int32_t n_seq) {
    DecoderGraph g;
    if (ctx == nullptr || T_enc_max < 1 || n_seq < 1) return g;
    constexpr const char* kWho = "whisper cross_kv(batched)";
    if (!cache_matches(kWho, cache, T_enc_max, n_seq)) return g;
    const int64_t d = hp.dec_d_model, rows = int64_t(T_enc_max) * n_seq;
    g.encoder_out = batch_input(ctx, GGML_TYPE_F32, "dec.encoder_out", d, T_enc_max, n_seq, 1);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kCrossKvNodes, false);
    if (graph == nullptr) return g;
    for (size_t i = 0; i < w.dec_blocks.size(); ++i) {
        const WhisperDecoderBlockWeights& b = w.dec_blocks[i];
        // The cache keeps a layer's sequences together, one after another. With T_enc_max 1500 and
        // n_seq 4 a layer takes 6000 rows, so layer 2 starts at row 12000.
        const int64_t first = int64_t(i) * rows;
        encdec::write_rows(ctx, graph, cache.cross_k, mul_mat_f32(ctx, b.cross_k_w, g.encoder_out), first);
        encdec::write_rows(ctx, graph, cache.cross_v, encdec::project(ctx, b.cross_v_w, b.cross_v_b, g.encoder_out),
                           first);
    }
    g.graph = graph;
    return g;
}

BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const WhisperWeights& w, const WhisperHparams& hp,
                                          const WhisperKvCache& cache, int32_t kv_window, int32_t T_enc_max,
                                          int32_t n_seq, bool use_flash) {
    BatchedStepGraph g;
    // The sizes are filled in before the checks, so they are set on a refused graph too and say
    // nothing about success.
    g.n_kv = kv_window;
    g.n_seq = n_seq;
    if (ctx == nullptr || kv_window < 1 || T_enc_max < 1 || n_seq < 1) return g;
    if (!use_flash) {
        engine_log(kLogError, "whisper step(batched): requires flash path");
        return g;
    }
    constexpr const char* kWho = "whisper step(batched)";
    if (!cache_matches(kWho, cache, T_enc_max, n_seq) ||
        !encdec::in_range(kWho, "kv_window", kv_window, 1, cache.n_ctx) || !positions_fit(kWho, w, kv_window)) {
        return g;
    }
    g.token_ids = typed_input(ctx, GGML_TYPE_I32, "step.token_ids", n_seq);
    g.pos_ids = typed_input(ctx, GGML_TYPE_I32, "step.pos_ids", n_seq);
    g.kv_idx = typed_input(ctx, GGML_TYPE_I64, "step.kv_idx", 1, n_seq);
    // The third dimension of 1 broadcasts a mask over the attention heads, and the fourth gives
    // each sequence its own.
    g.self_mask = batch_input(ctx, GGML_TYPE_F16, "step.self_mask", kv_window, 1, 1, n_seq);
    g.cross_mask = batch_input(ctx, GGML_TYPE_F16, "step.cross_mask", T_enc_max, 1, 1, n_seq);
    // Written once per graph, for every step: its memory must not be lent
    // to later nodes.
    ggml_set_output(g.cross_mask);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kStepNodes, false);
    if (graph == nullptr) return g;
    // This one needs the graph because it also stores the new key and value at kv_idx, while the
    // cross variant below only reads the cache.
    auto self_attention = [&](ggml_tensor* h, const WhisperDecoderBlockWeights& b, int32_t layer) {
        return self_attn_step_batched(ctx, graph, h, cache, g.self_mask, g.kv_idx, self_projections(b),
                                      decoder_geometry(hp, layer, kv_window), n_seq);
    };
    auto cross_attention = [&](ggml_tensor* h, const WhisperDecoderBlockWeights& b, int32_t layer) {
        return cross_attn_batched(ctx, h, cache, g.cross_mask, cross_projections(b),
                                  decoder_geometry(hp, layer, T_enc_max), n_seq);
    };
    // Positions are looked up by id, so sequences need not stand at the same one.
    ggml_tensor* embedded = embed(ctx, w, g.token_ids, ggml_get_rows(ctx, w.dec_pos_emb, g.pos_ids)).sum;
    ggml_tensor* x = decoder_stack(ctx, embedded, w, self_attention, cross_attention, false, nullptr);
    if (x == nullptr) return g;
    g.logits = step_logits(ctx, graph, w, x, "step.logits_raw_b");
    g.graph = graph;
    return g;
}

}  // namespace auralis::whisper
