/*
 * Builds the decoder's ggml graphs and hands back records of the tensors a caller has to fill or
 * read. Each builder checks its arguments before it makes a tensor. The three that yield logits
 * then embed tokens and positions and run decoder_stack with two lambdas that decide how a block
 * attends. Two of these read the cross rows of the cache, so the cross pass must be computed
 * before them. Success shows in a non-null graph alone, since other fields may already be set when
 * a builder refuses.
 */
#include "arch/whisper/whisper_decoder_graphs.h"

#include <algorithm>
#include <cstdio>

#include "arch/whisper/whisper_decoder_parts.h"
#include "base/dump.h"
#include "base/log.h"
#include "blocks/conformer/norms.h"
#include "blocks/decoder_attention/attention_parts.h"
#include "blocks/graph.h"

namespace auralis::whisper {

namespace {

// Node capacities for ggml_new_graph_custom. ggml aborts when a graph outgrows its capacity, so
// operations added to a block count once per layer against these numbers.
constexpr int32_t kDecoderCrossKvNodes = 4096;
constexpr int32_t kDecoderNodes = 8192;

// A debug tensor: named, and kept readable while dumping when `record`.
ggml_tensor* debug(ggml_tensor* t, const char* name, bool record) {
    name_tensor(t, name);
    if (record) dump_mark_output(t);
    return t;
}

// The F16 mask attention uses, from an F32 mask input (or none).
ggml_tensor* half_mask(ggml_context* ctx, ggml_tensor* mask) {
    return mask != nullptr ? ggml_cast(ctx, mask, GGML_TYPE_F16) : nullptr;
}

// Cross rows per layer: T_pad, or T_enc for a cache without padding.
int32_t cross_rows(const WhisperKvCache& cache, int32_t T_enc) { return cache.T_pad > 0 ? cache.T_pad : T_enc; }

// The F32 cross mask input of n rows when the cache pads the encoder frames.
ggml_tensor* cross_mask_input(ggml_context* ctx, const char* name, const WhisperKvCache& cache, int32_t T_enc,
                              int64_t rows) {
    const int32_t T_pad = cross_rows(cache, T_enc);
    // A mask is needed only when padded rows follow the real frames. With T_pad 512 and T_enc 400
    // the last 112 rows must be hidden; with T_pad 0 cross_rows gives T_enc itself and no input is
    // made.
    return T_enc < T_pad ? typed_input(ctx, GGML_TYPE_F32, name, T_pad, rows) : nullptr;
}

void record_embedding(DecoderGraph& g, const Embedding& e, bool record) {
    g.token_emb = debug(e.tokens, "dec.token_emb", record);
    g.pos_emb = debug(e.positions, "dec.pos_emb", record);
    g.embed_sum = debug(e.sum, "dec.embed_sum", record);
}

// The head of a prompt or cache-less graph: the raw logits, and their
// log-softmax unless only the raw ones are wanted.
void finish_logits(ggml_context* ctx, DecoderGraph& g, const WhisperWeights& w, ggml_tensor* x, bool raw_only,
                   bool record) {
    const Head head = tied_head(ctx, w, x);
    g.out_before_head = debug(head.before, "dec.out_before_head", record);
    g.logits_raw = debug(head.logits_raw, "dec.logits_raw", record);
    // Marked as an output even when the log-softmax follows: the softmax reads this tensor, and
    // without the mark the allocator could give its memory to a later node before the caller reads
    // it.
    ggml_set_output(g.logits_raw);
    g.out = g.logits_raw;
    if (!raw_only) {
        g.logits = debug(ggml_log(ctx, ggml_soft_max(ctx, g.logits_raw)), "dec.logits", record);
        ggml_set_output(g.logits);
        // The result moves on to the log-softmax. The raw logits are its ancestor, so expanding
        // g.out still brings them into the graph.
        g.out = g.logits;
    }
}

}  // namespace

DecoderGraph build_cross_kv_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHparams& hp,
                                  const WhisperKvCache& cache, ggml_tensor* encoder_out, int32_t T_enc) {
    DecoderGraph g;
    if (ctx == nullptr || encoder_out == nullptr || T_enc <= 0) {
        engine_log(kLogError, "whisper cross_kv: invalid arg (ctx=%p, encoder_out=%p, T_enc=%d)",
                   static_cast<void*>(ctx), static_cast<void*>(encoder_out), T_enc);
        return g;
    }
    constexpr const char* kWho = "whisper cross_kv";
    const int64_t d = hp.dec_d_model, rows = cross_rows(cache, T_enc), layers = int64_t(w.dec_blocks.size());
    // The width must equal d exactly, as both bounds are d. Asking whether the caches hold the
    // last layer's block of rows covers the layers before it, and a model without layers skips
    // that test because layers - 1 would be negative.
    const bool fits = encdec::in_range(kWho, "T_enc", T_enc, 1, rows) &&
                      encdec::in_range(kWho, "encoder frames", T_enc, 1, encoder_out->ne[1]) &&
                      encdec::in_range(kWho, "encoder width", encoder_out->ne[0], d, d) &&
                      (layers == 0 || (encdec::cache_holds(kWho, "cross keys", cache.cross_k, layers - 1, rows, d) &&
                                       encdec::cache_holds(kWho, "cross values", cache.cross_v, layers - 1, rows, d)));
    if (!fits) return g;
    // Taken after the range checks, since ggml aborts on a view that runs past its source. The
    // view shares the encoder's memory and takes the name, so encoder_out keeps its own.
    g.encoder_out = name_tensor(ggml_view_2d(ctx, encoder_out, d, T_enc, encoder_out->nb[1], 0), "dec.encoder_out");
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kDecoderCrossKvNodes, false);
    if (graph == nullptr) {
        engine_log(kLogError, "whisper cross_kv: ggml_new_graph_custom failed");
        return g;
    }
    // Layer i owns the cache rows from i * rows on, so with 512 rows per layer, layer 2 starts at
    // row 1024. T_enc rows are written there; any padded rows after them are left as they are and
    // are hidden by the cross mask.
    for (int64_t i = 0; i < layers; ++i) {
        const WhisperDecoderBlockWeights& b = w.dec_blocks[size_t(i)];
        // The keys are a plain product with their weight, while the values also take a bias.
        encdec::write_rows(ctx, graph, cache.cross_k, mul_mat_f32(ctx, b.cross_k_w, g.encoder_out), i * rows);
        encdec::write_rows(ctx, graph, cache.cross_v, encdec::project(ctx, b.cross_v_w, b.cross_v_b, g.encoder_out),
                           i * rows);
    }
    // g.out stays null because this pass leaves its result in the cache. Its caller therefore
    // tests the graph pointer and not out.
    g.graph = graph;
    return g;
}

DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const WhisperWeights& w, const WhisperHparams& hp,
                                    const WhisperKvCache& cache, int32_t n_tokens, int32_t n_past, int32_t T_enc,
                                    int32_t kv_pad, bool raw_logits_only, bool use_flash) {
    DecoderGraph g;
    if (ctx == nullptr || n_tokens <= 0 || T_enc <= 0) {
        engine_log(kLogError, "whisper decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
                   static_cast<void*>(ctx), n_tokens, T_enc);
        return g;
    }
    // Self rows in use once this run is written. The last token sits at position n_kv - 1, so
    // checking n_kv against the cache and the position table covers the whole run.
    const int32_t n_kv = n_past + n_tokens;
    if (n_kv > cache.n_ctx) {
        engine_log(kLogError, "whisper decoder_kv: n_kv=%d exceeds n_ctx=%d", n_kv, cache.n_ctx);
        return g;
    }
    if (n_past < 0 || !positions_fit("whisper decoder_kv", w, n_kv)) return g;
    int32_t kv_len = n_kv;
    // Rounds the rows read up to a multiple of kv_pad, so the graph's shape changes less often as
    // the cache fills. With kv_pad 32, n_kv 5 gives 32 and n_kv 33 gives 64, or 50 if n_ctx is 50.
    if (kv_pad >= 2) kv_len = std::min(cache.n_ctx, std::max(kv_pad, (n_kv + kv_pad - 1) / kv_pad * kv_pad));
    // A run that starts at row 0 keeps its intermediate tensors for the dumps. Later runs do not
    // mark them as outputs, which leaves their memory free for reuse.
    const bool record = n_past == 0;
    g.token_ids = typed_input(ctx, GGML_TYPE_I32, "dec.token_ids", n_tokens);
    // The record has no field for this input. The passes find it with ggml_graph_get_tensor under
    // this exact name, so a rename here must be made there too.
    ggml_tensor* pos_ids = typed_input(ctx, GGML_TYPE_I32, "dec.pos_ids", n_tokens);
    // One token with no padded rows may see all kv_len rows and needs no mask. Several tokens must
    // not see later ones, and padded rows must be hidden, so either case needs it. Callers test
    // the field for null.
    if (n_tokens > 1 || kv_len > n_kv) {
        g.causal_mask = typed_input(ctx, GGML_TYPE_F32, "dec.causal_mask", kv_len, n_tokens);
    }
    g.cross_mask = cross_mask_input(ctx, "dec.cross_mask", cache, T_enc, n_tokens);
    const Embedding e = embed(ctx, w, g.token_ids, ggml_get_rows(ctx, w.dec_pos_emb, pos_ids));
    // Created before the blocks, unlike in the cache-less builder, because the cached
    // self-attention takes the graph as an argument.
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kDecoderNodes, false);
    if (graph == nullptr) {
        engine_log(kLogError, "whisper decoder_kv: ggml_new_graph_custom failed");
        return g;
    }
    ggml_tensor* self_mask = half_mask(ctx, g.causal_mask);
    ggml_tensor* cross_mask = half_mask(ctx, g.cross_mask);
    // Reads kv_len rows but writes only the run's own: the pair names the first row, n_past, and
    // the number of tokens in h.
    auto self_attention = [&](ggml_tensor* h, const WhisperDecoderBlockWeights& b, int32_t layer) {
        return self_attn_prefill(ctx, graph, h, cache, self_mask, self_projections(b),
                                 decoder_geometry(hp, layer, kv_len), {n_past, int32_t(h->ne[1])}, use_flash);
    };
    auto cross_attention = [&](ggml_tensor* h, const WhisperDecoderBlockWeights& b, int32_t layer) {
        return whisper_cross_attn(ctx, h, b, cache, hp, layer, T_enc, cross_mask, use_flash);
    };
    ggml_tensor* x =
        decoder_stack(ctx, e.sum, w, self_attention, cross_attention, true, record ? &g.block_outputs : nullptr);
    // One refused block drops the whole record, so the caller gets no half-filled set of tensors.
    if (x == nullptr) return DecoderGraph{};
    if (record) record_embedding(g, e, true);
    finish_logits(ctx, g, w, x, raw_logits_only, record);
    ggml_build_forward_expand(graph, g.out);
    g.graph = graph;
    return g;
}

StepGraph build_step_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHparams& hp,
                           const WhisperKvCache& cache, int32_t max_n_kv, int32_t T_enc, bool use_flash) {
    StepGraph g;
    g.max_n_kv = max_n_kv;
    if (ctx == nullptr || max_n_kv <= 0 || T_enc <= 0) {
        engine_log(kLogError, "whisper step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, T_enc);
        return g;
    }
    if (max_n_kv > cache.n_ctx) {
        engine_log(kLogError, "whisper step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, cache.n_ctx);
        return g;
    }
    if (!positions_fit("whisper step", w, max_n_kv)) return g;
    g.token_id = typed_input(ctx, GGML_TYPE_I32, "step.token_id", 1);
    g.pos_id = typed_input(ctx, GGML_TYPE_I32, "step.pos_id", 1);
    // Holds the same number as pos_id in a wider type. The position picks a row of the learned
    // table, while this index picks the cache row to write.
    g.kv_idx = typed_input(ctx, GGML_TYPE_I64, "step.kv_idx", 1);
    // Made F16 from the start, so no cast runs for it and the caller uploads half floats, with
    // -infinity rather than kMaskBlocked in the blocked entries.
    g.mask = typed_input(ctx, GGML_TYPE_F16, "step.mask", max_n_kv, 1);
    g.cross_mask = cross_mask_input(ctx, "step.cross_mask", cache, T_enc, 1);
    // Written once for all the steps of an attempt: its memory must not be
    // lent to later nodes.
    if (g.cross_mask != nullptr) ggml_set_output(g.cross_mask);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kDecoderNodes, false);
    if (graph == nullptr) {
        engine_log(kLogError, "whisper step: ggml_new_graph_custom failed");
        return g;
    }
    // The cast is a node of the graph and runs again at each compute, so it reads the F32 input at
    // every step and not just the first.
    ggml_tensor* cross_mask = half_mask(ctx, g.cross_mask);
    // The row count is the fixed max_n_kv, not the rows filled so far. That keeps the shape the
    // same from step to step, and g.mask hides the rows not yet written.
    auto self_attention = [&](ggml_tensor* h, const WhisperDecoderBlockWeights& b, int32_t layer) {
        return self_attn_step(ctx, graph, h, cache, g.mask, g.kv_idx, self_projections(b),
                              decoder_geometry(hp, layer, max_n_kv), use_flash);
    };
    auto cross_attention = [&](ggml_tensor* h, const WhisperDecoderBlockWeights& b, int32_t layer) {
        return whisper_cross_attn(ctx, h, b, cache, hp, layer, T_enc, cross_mask, use_flash);
    };
    ggml_tensor* embedded = embed(ctx, w, g.token_id, ggml_get_rows(ctx, w.dec_pos_emb, g.pos_id)).sum;
    ggml_tensor* x = decoder_stack(ctx, embedded, w, self_attention, cross_attention, false, nullptr);
    if (x == nullptr) return g;
    // step_logits also marks the output and expands the graph, so no ggml_build_forward_expand
    // follows here.
    g.logits = step_logits(ctx, graph, w, x, "step.logits_raw");
    g.graph = graph;
    return g;
}

DecoderGraph build_decoder_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHparams& hp, int32_t seq_len,
                                 int32_t T_enc, bool use_flash) {
    DecoderGraph g;
    if (ctx == nullptr || seq_len <= 0 || T_enc <= 0) {
        engine_log(kLogError, "whisper decoder: invalid arg (ctx=%p, seq_len=%d, T_enc=%d)", static_cast<void*>(ctx),
                   seq_len, T_enc);
        return g;
    }
    // Two limits apply: the model's declared maximum here, and the rows the position table really
    // has in positions_fit.
    if (seq_len > hp.dec_max_target_positions) {
        engine_log(kLogError, "whisper decoder: seq_len=%d exceeds max_target_positions=%d", seq_len,
                   hp.dec_max_target_positions);
        return g;
    }
    if (!positions_fit("whisper decoder", w, seq_len)) return g;
    g.token_ids = typed_input(ctx, GGML_TYPE_I32, "dec.token_ids", seq_len);
    g.encoder_out = named_input(ctx, "dec.encoder_out", hp.dec_d_model, T_enc, 1, 1);
    // Square, because without a cache the keys are the same seq_len tokens as the queries. A
    // single token sees just itself and needs no mask.
    if (seq_len > 1) g.causal_mask = typed_input(ctx, GGML_TYPE_F32, "dec.causal_mask", seq_len, seq_len);
    // A view even of the whole table: the model's own tensor is never renamed.
    ggml_tensor* positions = ggml_view_2d(ctx, w.dec_pos_emb, hp.dec_d_model, seq_len, w.dec_pos_emb->nb[1], 0);
    // Positions start at 0 and run without gaps, so a view of the table's first rows replaces the
    // position ids and row lookup of the cached builders.
    const Embedding e = embed(ctx, w, g.token_ids, positions);
    record_embedding(g, e, true);
    ggml_tensor* self_mask = half_mask(ctx, g.causal_mask);
    auto self_attention = [&](ggml_tensor* h, const WhisperDecoderBlockWeights& b, int32_t) {
        return whisper_attn(ctx, h, h, self_projections(b), hp, self_mask, use_flash);
    };
    // No mask is passed: the encoder input has exactly T_enc frames, so there is no padding to
    // hide. The layer number goes unused because no cache rows have to be located.
    auto cross_attention = [&](ggml_tensor* h, const WhisperDecoderBlockWeights& b, int32_t) {
        return whisper_attn(ctx, h, g.encoder_out, cross_projections(b), hp, nullptr, use_flash);
    };
    ggml_tensor* x = decoder_stack(ctx, e.sum, w, self_attention, cross_attention, true, &g.block_outputs);
    if (x == nullptr) return DecoderGraph{};
    finish_logits(ctx, g, w, x, false, true);
    g.graph = ggml_new_graph_custom(ctx, kDecoderNodes, false);
    // g.out is already set at this point, so a caller has to test the graph as well as out.
    if (g.graph == nullptr) {
        engine_log(kLogError, "whisper decoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_build_forward_expand(g.graph, g.out);
    // The raw logits were already reached through the log-softmax. ggml skips tensors it has
    // visited, so this call adds no second copy of them.
    ggml_build_forward_expand(g.graph, g.logits_raw);
    return g;
}

}  // namespace auralis::whisper
