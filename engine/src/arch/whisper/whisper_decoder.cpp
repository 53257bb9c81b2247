/*
 * Builds ggml graphs in which the same pre-norm block loop and tied output head run over different
 * attention functions, passed in as callbacks. The cached callbacks write keys and values into the
 * session's cache tensors and attend over views of those same tensors, so the cache is state
 * shared between graphs computed one after another. Cross rows have to be computed before a cached
 * graph reads them, and self rows have to be filled from position 0 upwards. Arguments and cache
 * size are checked before any view is made, since a view reaching past its tensor would abort
 * inside ggml.
 */
#include "arch/whisper/whisper_decoder.h"

#include <algorithm>
#include <cstdio>
#include <functional>

#include "base/dump.h"
#include "base/log.h"
#include "blocks/conformer/norms.h"
#include "blocks/encdec/attention_parts.h"
#include "blocks/graph.h"

namespace auralis::whisper {

namespace {

// ggml fixes a graph's node capacity at creation and asserts when expansion goes past it, so extra
// layers or extra operations per block must still fit these sizes.
constexpr int32_t kCrossGraphNodes = 4096;
constexpr int32_t kDecoderGraphNodes = 8192;

using encdec::Heads;

// The self-attention of one block over its normalised input h.
using SelfAttention = std::function<ggml_tensor*(ggml_tensor* h, const WhisperDecoderBlockWeights& b, int32_t layer)>;
using CrossAttention = SelfAttention;

// Returns its argument, so naming and marking can wrap an expression in place. The name is set
// whether or not the tensor is recorded.
ggml_tensor* recorded(ggml_tensor* t, const char* name, bool record) {
    name_tensor(t, name);
    if (record) dump_mark_output(t);
    return t;
}

// A null mask stays null, which means that nothing is blocked. F16 ends at 65504, so a filler of
// -1e9 overflows to minus infinity and the softmax gives that column a weight of exactly zero.
ggml_tensor* f16_mask(ggml_context* ctx, ggml_tensor* mask) {
    return mask == nullptr ? nullptr : ggml_cast(ctx, mask, GGML_TYPE_F16);
}

// Rows `first` … `first + rows - 1` of one layer of a cache tensor, as heads.
ggml_tensor* cache_rows(ggml_context* ctx, ggml_tensor* cache, const Heads& heads, int64_t first, int64_t rows) {
    // `first` counts rows from the start of the whole tensor, not of the layer, so callers add the
    // layer's base row themselves.
    return encdec::cache_heads(ctx, cache, heads, rows, 1, first, 0);
}

// Attention of h's queries over keys and values already shaped as heads.
ggml_tensor* attend_projected(ggml_context* ctx, ggml_tensor* h, ggml_tensor* q_w, ggml_tensor* q_b, ggml_tensor* k,
                              ggml_tensor* v, ggml_tensor* mask, ggml_tensor* out_w, ggml_tensor* out_b,
                              const Heads& heads, bool flash) {
    // The number of queries comes from h alone. Keys and values may have a different length, as
    // they do in cross-attention and in cached steps.
    ggml_tensor* q = encdec::query_heads(ctx, encdec::project(ctx, q_w, q_b, h), heads, h->ne[1], 1);
    return encdec::project(ctx, out_w, out_b, encdec::attend(ctx, q, k, v, mask, heads, flash));
}

// Prompt tokens: their keys and values go to self rows n_past …, then the
// queries attend over rows 0 … kv_len − 1.
ggml_tensor* whisper_self_attn_prompt(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* h,
                                      const WhisperDecoderBlockWeights& b, const Heads& heads, int32_t layer,
                                      const WhisperKvCache& cache, int32_t n_past, int32_t kv_len, ggml_tensor* mask,
                                      bool flash) {
    const int64_t n = h->ne[1], d = heads.d_model;
    // Layers lie one after another in the cache, n_ctx rows each. With n_ctx 448, layer 2 starts
    // at row 896, and a prompt at n_past 4 writes from row 900.
    const int64_t first = int64_t(layer) * cache.n_ctx;
    ggml_tensor* caches[2] = {cache.kv_self_k, cache.kv_self_v};
    ggml_tensor* values[2] = {encdec::project(ctx, b.self_k_w, nullptr, h), encdec::project(ctx, b.self_v_w, b.self_v_b, h)};
    for (int i = 0; i < 2; ++i) {
        // The n new rows are contiguous, so a flat view of n * d elements covers them. The copy
        // converts to the cache's type when that differs from the projection's.
        ggml_tensor* rows =
            ggml_view_1d(ctx, caches[i], n * d, size_t((first + n_past) * d) * ggml_element_size(caches[i]));
        // The copy is expanded into the graph before the attention exists. The attention reads the
        // cache through separate views with no edge to this copy, so node order alone makes it see
        // the new rows; expanding it later would let the queries read stale ones.
        ggml_build_forward_expand(graph, ggml_cpy(ctx, values[i], rows));
    }
    return attend_projected(ctx, h, b.self_q_w, b.self_q_b, cache_rows(ctx, cache.kv_self_k, heads, first, kv_len),
                            cache_rows(ctx, cache.kv_self_v, heads, first, kv_len), mask, b.self_out_w, b.self_out_b,
                            heads, flash);
}

// One token: its key and value are scattered into row kv_idx, then it
// attends over rows 0 … max_n_kv − 1.
ggml_tensor* whisper_self_attn_step(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* h,
                                    const WhisperDecoderBlockWeights& b, const Heads& heads, int32_t layer,
                                    const WhisperKvCache& cache, ggml_tensor* kv_idx, int32_t max_n_kv,
                                    ggml_tensor* mask, bool flash) {
    const int64_t d = heads.d_model, first = int64_t(layer) * cache.n_ctx;
    ggml_tensor* caches[2] = {cache.kv_self_k, cache.kv_self_v};
    ggml_tensor* values[2] = {encdec::project(ctx, b.self_k_w, nullptr, h), encdec::project(ctx, b.self_v_w, b.self_v_b, h)};
    for (int i = 0; i < 2; ++i) {
        const size_t row_bytes = size_t(d) * ggml_element_size(caches[i]);
        // The view spans all n_ctx rows of the layer, so kv_idx is a row within the layer and the
        // same index serves each layer. No offset depends on the position, which is what lets one
        // graph be computed again for later tokens.
        ggml_tensor* layer_rows = ggml_view_2d(ctx, caches[i], d, cache.n_ctx, row_bytes, size_t(first) * row_bytes);
        // Expanded ahead of the attention for the same reason as the prompt's copies: the token
        // must find its own key and value in row kv_idx.
        ggml_build_forward_expand(graph, ggml_set_rows(ctx, layer_rows, values[i], kv_idx));
    }
    return attend_projected(ctx, h, b.self_q_w, b.self_q_b, cache_rows(ctx, cache.kv_self_k, heads, first, max_n_kv),
                            cache_rows(ctx, cache.kv_self_v, heads, first, max_n_kv), mask, b.self_out_w, b.self_out_b,
                            heads, flash);
}

// The layer's cross rows 0 … T_pad − 1 under the cross mask.
ggml_tensor* whisper_cross_attn(ggml_context* ctx, ggml_tensor* h, const WhisperDecoderBlockWeights& b,
                                const Heads& heads, int32_t layer, const WhisperKvCache& cache, int32_t T_enc,
                                ggml_tensor* mask, bool flash) {
    // The layer stride must equal the one used when the cross rows were written. With T_enc 1500
    // and T_pad 1504, layer 3 starts at row 4512 in both places; a stride of T_enc here would read
    // rows of the wrong layer.
    const int64_t rows = cache.T_pad > 0 ? cache.T_pad : T_enc, first = int64_t(layer) * rows;
    return attend_projected(ctx, h, b.cross_q_w, b.cross_q_b, cache_rows(ctx, cache.kv_cross_k, heads, first, rows),
                            cache_rows(ctx, cache.kv_cross_v, heads, first, rows), mask, b.cross_out_w, b.cross_out_b,
                            heads, flash);
}

// Cache-less attention of h's queries over src's keys and values.
ggml_tensor* whisper_attn(ggml_context* ctx, ggml_tensor* h, ggml_tensor* src, ggml_tensor* q_w, ggml_tensor* q_b,
                          ggml_tensor* k_w, ggml_tensor* v_w, ggml_tensor* v_b, ggml_tensor* out_w, ggml_tensor* out_b,
                          const Heads& heads, ggml_tensor* mask, bool flash) {
    // Keys and values take their length from src, which is h itself for self-attention and the
    // encoder states for cross-attention.
    const int64_t n = src->ne[1];
    ggml_tensor* k = encdec::query_heads(ctx, encdec::project(ctx, k_w, nullptr, src), heads, n, 1);
    ggml_tensor* v = encdec::query_heads(ctx, encdec::project(ctx, v_w, v_b, src), heads, n, 1);
    return attend_projected(ctx, h, q_w, q_b, k, v, mask, out_w, out_b, heads, flash);
}

// Carries the tensors of one pass through the blocks to the code that names, marks and expands
// them. block_outputs stays empty when blocks are not named.
struct Trunk {
    ggml_tensor* out_before_head = nullptr;
    ggml_tensor* logits_raw = nullptr;
    std::vector<ggml_tensor*> block_outputs;
};

// The blocks and the tied head over the embedded input x.
Trunk decoder_trunk(ggml_context* ctx, const WhisperWeights& w, ggml_tensor* x, const SelfAttention& self,
                    const CrossAttention& cross, bool name_blocks, bool record) {
    Trunk t;
    char name[64];
    for (size_t i = 0; i < w.dec_blocks.size(); ++i) {
        const WhisperDecoderBlockWeights& b = w.dec_blocks[i];
        // Each sublayer normalises its input and adds its result to the unnormalised x. Calling
        // `self` may also expand cache writes into the graph, so these calls have to run in layer
        // order and need an existing graph when a cache is used.
        x = ggml_add(ctx, x, self(layer_norm_affine(ctx, x, b.norm_self_w, b.norm_self_b), b, int32_t(i)));
        x = ggml_add(ctx, x, cross(layer_norm_affine(ctx, x, b.norm_cross_w, b.norm_cross_b), b, int32_t(i)));
        ggml_tensor* h = layer_norm_affine(ctx, x, b.norm_ffn_w, b.norm_ffn_b);
        ggml_tensor* f = add_if_present(ctx, mul_mat_f32(ctx, b.ffn_fc1_w, h), b.ffn_fc1_b);
        x = ggml_add(ctx, x, add_if_present(ctx, mul_mat_f32(ctx, b.ffn_fc2_w, ggml_gelu_erf(ctx, f)), b.ffn_fc2_b));
        if (name_blocks) {
            std::snprintf(name, sizeof name, "dec.block.%zu.out", i);
            t.block_outputs.push_back(recorded(x, name, record));
        }
    }
    t.out_before_head = layer_norm_affine(ctx, x, w.dec_final_norm_w, w.dec_final_norm_b);
    // The token embedding matrix doubles as the output projection: [d_model, n_vocab] times
    // [d_model, n] gives one row of n_vocab logits per token.
    t.logits_raw = mul_mat_f32(ctx, w.dec_token_embd, t.out_before_head);
    return t;
}

// Names the head's tensors, adds the log-softmax unless asked not to, marks
// the outputs and expands the graph.
void finish_head(ggml_context* ctx, DecoderGraph& g, Trunk t, bool log_softmax, bool record) {
    g.block_outputs = std::move(t.block_outputs);
    g.out_before_head = recorded(t.out_before_head, "dec.out_before_head", record);
    g.logits_raw = recorded(t.logits_raw, "dec.logits_raw", record);
    // Marking the tensor as an output keeps the allocator from reusing its memory, so the raw
    // logits can still be read after the log-softmax has been computed from them.
    ggml_set_output(g.logits_raw);
    g.out = g.logits_raw;
    if (log_softmax) {
        g.logits = recorded(ggml_log(ctx, ggml_soft_max(ctx, g.logits_raw)), "dec.logits", record);
        ggml_set_output(g.logits);
        g.out = g.logits;
    }
    // Expanding from the last tensor pulls in whatever it depends on. Cache writes are not among
    // those dependencies and must already be in the graph.
    ggml_build_forward_expand(g.graph, g.out);
}

// The cache tensors hold the rows a graph reads and writes: a cache from
// another model or geometry must not reach ggml.
bool cache_fits(const char* who, const WhisperKvCache& cache, const WhisperHparams& hp, int32_t cross_rows_needed) {
    // Products are taken in 64 bits because rows times width times layers can pass the 32-bit
    // range. Without padding the cross stride is the requested row count; with padding the request
    // must also fit in one layer, so T_enc 1600 against T_pad 1504 is refused even if the tensor
    // as a whole is large enough.
    const int64_t d = hp.dec_d_model, layers = hp.dec_n_layers;
    const int64_t cross_per_layer = cache.T_pad > 0 ? cache.T_pad : cross_rows_needed;
    const bool ok = cache.kv_self_k != nullptr && cache.kv_cross_k != nullptr &&
                    ggml_nelements(cache.kv_self_k) >= int64_t(cache.n_ctx) * d * layers &&
                    ggml_nelements(cache.kv_cross_k) >= cross_per_layer * d * layers &&
                    cross_rows_needed <= cross_per_layer;
    if (!ok) {
        engine_log(kLogError, "%s: the key-value cache does not hold %lld layers of %d self and %lld cross rows", who,
                   (long long)layers, cache.n_ctx, (long long)cross_per_layer);
    }
    return ok;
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
    const int64_t d = hp.dec_d_model;
    // The encoder shape is tested first and short-circuits the cache check, which logs for itself.
    // The inner test therefore logs only for a bad shape, and a refusal gives a single line.
    if (encoder_out->ne[0] != d || encoder_out->ne[1] < T_enc || !cache_fits("whisper cross_kv", cache, hp, T_enc)) {
        if (encoder_out->ne[0] != d || encoder_out->ne[1] < T_enc) {
            engine_log(kLogError, "whisper cross_kv: encoder output %s does not hold %d rows of %lld",
                       extents_text(encoder_out).c_str(), T_enc, (long long)d);
        }
        return g;
    }
    // A view of the leading T_enc rows, without a copy; rows of encoder_out beyond them do not
    // reach the cache.
    g.encoder_out = name_tensor(ggml_view_2d(ctx, encoder_out, d, T_enc, encoder_out->nb[1], 0), "dec.encoder_out");
    g.graph = ggml_new_graph_custom(ctx, kCrossGraphNodes, false);
    if (g.graph == nullptr) {
        engine_log(kLogError, "whisper cross_kv: ggml_new_graph_custom failed");
        return g;
    }
    const int64_t rows = cache.T_pad > 0 ? cache.T_pad : T_enc;
    for (size_t i = 0; i < w.dec_blocks.size(); ++i) {
        const WhisperDecoderBlockWeights& b = w.dec_blocks[i];
        ggml_tensor* values[2] = {encdec::project(ctx, b.cross_k_w, nullptr, g.encoder_out),
                                  encdec::project(ctx, b.cross_v_w, b.cross_v_b, g.encoder_out)};
        ggml_tensor* caches[2] = {cache.kv_cross_k, cache.kv_cross_v};
        for (int k = 0; k < 2; ++k) {
            // Offsets step by the padded row count while the copy covers T_enc rows. With T_enc
            // 1500 and T_pad 1504, layer 2 fills rows 3008 to 4507 and leaves 4508 to 4511 as they
            // were, which is why readers need the cross mask.
            const size_t offset = size_t(int64_t(i) * rows * d) * ggml_element_size(caches[k]);
            // Each copy is expanded by itself because no later node consumes it. The record's
            // `out` stays null: the result of this graph is the filled cache.
            ggml_build_forward_expand(g.graph,
                                      ggml_cpy(ctx, values[k], ggml_view_1d(ctx, caches[k], T_enc * d, offset)));
        }
    }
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
    // The last position is checked against both the cache rows and the position table below, since
    // either one may be the smaller.
    const int32_t n_kv = n_past + n_tokens;
    if (n_past < 0 || n_kv > cache.n_ctx) {
        engine_log(kLogError, "whisper decoder_kv: n_kv=%d exceeds n_ctx=%d", n_kv, cache.n_ctx);
        return g;
    }
    if (n_kv > hp.dec_max_target_positions) {
        engine_log(kLogError, "whisper decoder_kv: n_kv=%d exceeds max_target_positions=%d", n_kv,
                   hp.dec_max_target_positions);
        return g;
    }
    Heads heads;
    if (!encdec::heads_fit("whisper decoder_kv", hp.dec_n_heads, hp.dec_d_model, &heads) ||
        !cache_fits("whisper decoder_kv", cache, hp, T_enc)) {
        return g;
    }
    int32_t kv_len = n_kv;
    // Rounds up to a multiple of kv_pad, then caps at the cache size. With kv_pad 32, n_kv 5 gives
    // 32 and n_kv 40 gives 64; if n_ctx were 50, the latter would become 50. The extra columns
    // hold no valid rows and depend on the causal mask to be ignored.
    if (kv_pad >= 2) kv_len = std::min(cache.n_ctx, std::max(kv_pad, (n_kv + kv_pad - 1) / kv_pad * kv_pad));
    const int32_t T_pad = cache.T_pad;
    // Tensors are marked for dumping only in a graph that starts at position 0, so later one-token
    // graphs keep their names but not the marks.
    const bool record = n_past == 0;

    g.token_ids = name_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.token_ids");
    ggml_set_input(g.token_ids);
    // The returned record has no field for the positions, so the caller has to find this input by
    // its name and fill it with n_past onwards.
    ggml_tensor* pos_ids = name_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.pos_ids");
    ggml_set_input(pos_ids);
    // A single token with no padded columns may attend to all the rows it is given, so it needs no
    // mask. Two or more tokens need one to hide later tokens from earlier ones.
    if (n_tokens > 1 || kv_len > n_kv) g.causal_mask = named_input(ctx, "dec.causal_mask", kv_len, n_tokens, 1, 1);
    if (T_pad > 0 && T_enc < T_pad) g.cross_mask = named_input(ctx, "dec.cross_mask", T_pad, n_tokens, 1, 1);
    g.token_emb = recorded(ggml_get_rows(ctx, w.dec_token_embd, g.token_ids), "dec.token_emb", record);
    g.pos_emb = recorded(ggml_get_rows(ctx, w.dec_pos_emb, pos_ids), "dec.pos_emb", record);
    g.embed_sum = recorded(ggml_add(ctx, g.token_emb, g.pos_emb), "dec.embed_sum", record);
    // The graph has to exist before the trunk is built, because the self-attention callback
    // expands its cache writes into it.
    g.graph = ggml_new_graph_custom(ctx, kDecoderGraphNodes, false);
    if (g.graph == nullptr) {
        engine_log(kLogError, "whisper decoder_kv: ggml_new_graph_custom failed");
        return g;
    }
    ggml_tensor* causal = f16_mask(ctx, g.causal_mask);
    ggml_tensor* cross_mask = f16_mask(ctx, g.cross_mask);
    ggml_cgraph* graph = g.graph;
    // The callbacks capture locals by reference. That holds because the trunk calls them during
    // this function and does not keep them.
    const SelfAttention self = [&](ggml_tensor* h, const WhisperDecoderBlockWeights& b, int32_t layer) {
        return whisper_self_attn_prompt(ctx, graph, h, b, heads, layer, cache, n_past, kv_len, causal, use_flash);
    };
    const CrossAttention cross = [&](ggml_tensor* h, const WhisperDecoderBlockWeights& b, int32_t layer) {
        return whisper_cross_attn(ctx, h, b, heads, layer, cache, T_enc, cross_mask, use_flash);
    };
    finish_head(ctx, g, decoder_trunk(ctx, w, g.embed_sum, self, cross, true, record), !raw_logits_only, record);
    return g;
}

// The position enters solely through pos_id, kv_idx and mask, so the caller rewrites these
// together with token_id before each compute. All max_n_kv rows are attended, and the mask must
// therefore block the ones after kv_idx, which may be unwritten or left from an earlier run.
StepGraph build_step_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHparams& hp,
                           const WhisperKvCache& cache, int32_t max_n_kv, int32_t T_enc, bool use_flash) {
    StepGraph g;
    // Set before the checks, so a refused build also carries this value; test `graph` to learn
    // whether the build succeeded.
    g.max_n_kv = max_n_kv;
    if (ctx == nullptr || max_n_kv <= 0 || T_enc <= 0) {
        engine_log(kLogError, "whisper step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, T_enc);
        return g;
    }
    if (max_n_kv > cache.n_ctx) {
        engine_log(kLogError, "whisper step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, cache.n_ctx);
        return g;
    }
    Heads heads;
    if (!encdec::heads_fit("whisper step", hp.dec_n_heads, hp.dec_d_model, &heads) ||
        !cache_fits("whisper step", cache, hp, T_enc)) {
        return g;
    }
    // Without padding this equals T_enc, so the comparison below is false and no cross mask is
    // created.
    const int32_t T_pad = cache.T_pad > 0 ? cache.T_pad : T_enc;
    g.token_id = name_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.token_id");
    g.pos_id = name_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.pos_id");
    g.kv_idx = name_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
    // Created as F16, unlike the F32 masks of the other graphs, so the host writes half floats
    // directly and the graph needs no cast for it.
    g.mask = name_tensor(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, 1), "step.mask");
    for (ggml_tensor* input : {g.token_id, g.pos_id, g.kv_idx, g.mask}) ggml_set_input(input);
    if (T_enc < T_pad) {
        // Written once per attempt: kept out of the allocator's reuse.
        g.cross_mask = named_input(ctx, "step.cross_mask", T_pad, 1, 1, 1);
        ggml_set_output(g.cross_mask);
    }
    g.graph = ggml_new_graph_custom(ctx, kDecoderGraphNodes, false);
    if (g.graph == nullptr) {
        engine_log(kLogError, "whisper step: ggml_new_graph_custom failed");
        return g;
    }
    ggml_tensor* x = ggml_add(ctx, ggml_get_rows(ctx, w.dec_token_embd, g.token_id),
                              ggml_get_rows(ctx, w.dec_pos_emb, g.pos_id));
    ggml_tensor* cross_mask = f16_mask(ctx, g.cross_mask);
    ggml_cgraph* graph = g.graph;
    const SelfAttention self = [&](ggml_tensor* h, const WhisperDecoderBlockWeights& b, int32_t layer) {
        return whisper_self_attn_step(ctx, graph, h, b, heads, layer, cache, g.kv_idx, max_n_kv, g.mask, use_flash);
    };
    const CrossAttention cross = [&](ggml_tensor* h, const WhisperDecoderBlockWeights& b, int32_t layer) {
        return whisper_cross_attn(ctx, h, b, heads, layer, cache, T_enc, cross_mask, use_flash);
    };
    // Blocks are neither named nor recorded here, and no log-softmax is added: a step yields raw
    // logits alone.
    g.logits = name_tensor(decoder_trunk(ctx, w, x, self, cross, false, false).logits_raw, "step.logits_raw");
    ggml_set_output(g.logits);
    ggml_build_forward_expand(g.graph, g.logits);
    return g;
}

DecoderGraph build_decoder_graph(ggml_context* ctx, const WhisperWeights& w, const WhisperHparams& hp,
                                 int32_t seq_len, int32_t T_enc, bool use_flash) {
    DecoderGraph g;
    if (ctx == nullptr || seq_len <= 0 || T_enc <= 0) {
        engine_log(kLogError, "whisper decoder: invalid arg (ctx=%p, seq_len=%d, T_enc=%d)", static_cast<void*>(ctx),
                   seq_len, T_enc);
        return g;
    }
    if (seq_len > hp.dec_max_target_positions) {
        engine_log(kLogError, "whisper decoder: seq_len=%d exceeds max_target_positions=%d", seq_len,
                   hp.dec_max_target_positions);
        return g;
    }
    Heads heads;
    if (!encdec::heads_fit("whisper decoder", hp.dec_n_heads, hp.dec_d_model, &heads)) return g;
    const bool record = true;
    g.token_ids = name_tensor(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, seq_len), "dec.token_ids");
    ggml_set_input(g.token_ids);
    // This input has exactly T_enc rows, with no padding, so the cross-attention below can pass a
    // null mask.
    g.encoder_out = named_input(ctx, "dec.encoder_out", hp.dec_d_model, T_enc, 1, 1);
    if (seq_len > 1) g.causal_mask = named_input(ctx, "dec.causal_mask", seq_len, seq_len, 1, 1);
    ggml_tensor* positions = w.dec_pos_emb;
    if (seq_len != hp.dec_max_target_positions) {
        // Positions start at 0, so the leading rows of the table serve directly as embeddings and
        // no position input is needed. At full length the table is used as it is.
        positions = ggml_view_2d(ctx, w.dec_pos_emb, hp.dec_d_model, seq_len, w.dec_pos_emb->nb[1], 0);
    }
    g.token_emb = recorded(ggml_get_rows(ctx, w.dec_token_embd, g.token_ids), "dec.token_emb", record);
    g.pos_emb = recorded(positions, "dec.pos_emb", record);
    g.embed_sum = recorded(ggml_add(ctx, g.token_emb, positions), "dec.embed_sum", record);
    ggml_tensor* causal = f16_mask(ctx, g.causal_mask);
    ggml_tensor* src = g.encoder_out;
    // h is passed as both query and source. The layer index goes unused, as there is no cache to
    // address.
    const SelfAttention self = [&](ggml_tensor* h, const WhisperDecoderBlockWeights& b, int32_t) {
        return whisper_attn(ctx, h, h, b.self_q_w, b.self_q_b, b.self_k_w, b.self_v_w, b.self_v_b, b.self_out_w,
                            b.self_out_b, heads, causal, use_flash);
    };
    const CrossAttention cross = [&](ggml_tensor* h, const WhisperDecoderBlockWeights& b, int32_t) {
        return whisper_attn(ctx, h, src, b.cross_q_w, b.cross_q_b, b.cross_k_w, b.cross_v_w, b.cross_v_b,
                            b.cross_out_w, b.cross_out_b, heads, nullptr, use_flash);
    };
    // The trunk can precede the graph here because these callbacks expand nothing; the whole
    // computation is reached later from the final tensor.
    Trunk trunk = decoder_trunk(ctx, w, g.embed_sum, self, cross, true, record);
    g.graph = ggml_new_graph_custom(ctx, kDecoderGraphNodes, false);
    if (g.graph == nullptr) {
        engine_log(kLogError, "whisper decoder: ggml_new_graph_custom failed");
        return g;
    }
    finish_head(ctx, g, std::move(trunk), true, record);
    return g;
}

}  // namespace auralis::whisper
