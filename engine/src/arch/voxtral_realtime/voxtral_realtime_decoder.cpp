/*
 * Builds the decoder's compute graphs in three shapes over one key-value cache: a prefill of T
 * positions, a step of one position, and a verify pass of T positions written to given cache rows.
 * Each sums token embeddings and audio rows, runs the decoder layers, then applies the final norm
 * and a head that reuses the embedding matrix. Nothing is computed here: the caller allocates the
 * graph, fills the named inputs and reads the outputs. A builder that fails returns before it
 * assigns `graph`, so that field tells whether the result can be used.
 */
#include "arch/voxtral_realtime/voxtral_realtime_decoder.h"

#include <cstdio>
#include <initializer_list>

#include "base/dump.h"
#include "base/log.h"
#include "blocks/causal_lm/lm_blocks.h"
#include "blocks/graph.h"
#include "family/audio_llm/audio_llm.h"

namespace auralis::voxtral_realtime {

namespace {

// Token embeddings plus audio rows: [hidden, T].
ggml_tensor* embed(ggml_context* ctx, const Weights& w, ggml_tensor* ids, ggml_tensor* audio) {
    // Audio is added to the tokens, not placed beside them, so position t needs its audio in
    // column t.
    return ggml_add(ctx, ggml_get_rows(ctx, w.token_embd_w, ids), audio);
}

ggml_tensor* output_norm(ggml_context* ctx, ggml_tensor* x, const Weights& w, const Hparams& hp) {
    // ggml_rms_norm has no learned scale, so the weight is multiplied in separately.
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.decoder.rms_norm_eps), w.output_norm_w);
}

// The tied head: [hidden, T] → [vocab, T].
ggml_tensor* head(ggml_context* ctx, ggml_tensor* x, const Weights& w) { return mul_mat_f32(ctx, w.token_embd_w, x); }

// Guards both against a cache that was never allocated and against rows beyond its end.
bool cache_holds(const LmKvCache& kv, int32_t rows) { return kv.k != nullptr && kv.n_ctx >= rows; }

ggml_cgraph* new_graph(ggml_context* ctx, int nodes, const char* who) {
    // The false means no gradient storage; `nodes` is a hard capacity that the whole graph has to
    // fit in.
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, nodes, false);
    if (graph == nullptr) engine_log(kLogError, "voxtral_realtime %s: graph alloc failed", who);
    return graph;
}

// Names and marks a layer output the dumps read.
ggml_tensor* layer_tap(ggml_tensor* x, int32_t layer) {
    char name[64];
    std::snprintf(name, sizeof name, "dec.block.%d.out", layer);
    dump_mark_output(name_tensor(x, name));
    return x;
}

void keep_layer_tap(PrefillGraph& g, ggml_tensor* x, int32_t layer, int32_t layers) {
    // Taps the first, middle and last layer, each layer at most once. 26 layers give 0, 13 and 25;
    // two layers give block0 and block_mid only, and a single layer gives just block0.
    const int32_t mid = layers / 2;
    if (layer == 0) g.block0 = layer_tap(x, layer);
    if (layer == mid && mid != 0) g.block_mid = layer_tap(x, layer);
    if (layer == layers - 1 && layer != mid && layer != 0) g.block_last = layer_tap(x, layer);
}

// The last position of x [hidden, T] as [hidden, 1].
ggml_tensor* last_position(ggml_context* ctx, ggml_tensor* x) {
    const int64_t T = x->ne[1];
    // The view starts T - 1 columns in, and ggml_cont copies it into a contiguous tensor of its
    // own.
    return ggml_cont(ctx, ggml_view_2d(ctx, x, x->ne[0], 1, x->nb[1], size_t(T - 1) * x->nb[1]));
}

void expand_prefill(ggml_cgraph* graph, const PrefillGraph& g) {
    ggml_build_forward_expand(graph, g.logits);
    for (ggml_tensor* tap : {g.token_emb, g.audio_injected, g.block0, g.block_mid, g.block_last, g.out_before_head}) {
        // Taps that keep_layer_tap did not set are skipped. Those the logits already depend on are
        // in the graph, and expanding them again adds no second copy.
        if (tap != nullptr) ggml_build_forward_expand(graph, tap);
    }
}

// The logits and their argmax as outputs, expanded argmax first.
ggml_tensor* argmax_output(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* logits, const char* logits_name,
                           const char* argmax_name) {
    name_tensor(logits, logits_name);
    ggml_tensor* argmax = name_tensor(ggml_argmax(ctx, logits), argmax_name);
    // Marking both as outputs keeps the allocator from reusing their memory, so either can be read
    // after the compute. The argmax holds one token id per position.
    ggml_set_output(argmax);
    ggml_set_output(logits);
    ggml_build_forward_expand(graph, argmax);
    ggml_build_forward_expand(graph, logits);
    return argmax;
}

}  // namespace

LmBlockWeights lm_block_weights(ggml_context* ctx, const DecoderLayerWeights& w, ggml_tensor* scale_all, int32_t j) {
    LmBlockWeights b;
    b.attn_norm = w.norm_attn_w;
    b.ffn_norm = w.norm_ffn_w;
    if (scale_all != nullptr) {
        // Row j of scale_all replaces the layer's own norm_ffn_w, which then takes no part, so the
        // row has to carry the whole factor. It is a view, so scale_all must stay valid as long as
        // the graph is used.
        b.ffn_norm = ggml_view_1d(ctx, scale_all, scale_all->ne[0], size_t(j) * scale_all->nb[1]);
    }
    b.wq = w.attn_q_w;
    b.wk = w.attn_k_w;
    b.wv = w.attn_v_w;
    b.wo = w.attn_o_w;
    b.gate_up = w.ffn_gate_up_w;
    b.down = w.ffn_down_w;
    return b;
}

LmHparams lm_hparams(const Hparams& hp) { return lm_hparams_of(hp.decoder); }

// Runs T positions at once under a T by T mask. Unlike the step and verify graphs it has no kv_idx
// input, so the caller does not choose the cache rows.
PrefillGraph prefill_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, const LmKvCache& kv,
                           ggml_tensor* scale_all, int32_t T, bool flash, bool all_logits) {
    PrefillGraph g;
    g.T = T;
    if (ctx == nullptr || T <= 0 || !cache_holds(kv, T)) {
        engine_log(kLogError, "voxtral_realtime prefill: invalid arg (T=%d)", T);
        return g;
    }
    const int64_t hidden = hp.decoder.hidden_size;
    g.input_ids = typed_input(ctx, GGML_TYPE_I32, "dec.input_ids", T, 1);
    g.audio_in = typed_input(ctx, GGML_TYPE_F32, "dec.audio_in", hidden, T);
    g.positions = typed_input(ctx, GGML_TYPE_I32, "dec.positions", T, 1);
    g.attn_mask = typed_input(ctx, GGML_TYPE_F16, "dec.attn_mask", T, T);
    ggml_cgraph* graph = new_graph(ctx, kPrefillGraphNodes, "prefill");
    if (graph == nullptr) return g;
    // Spelled out instead of calling embed, because the token embeddings and the sum are both kept
    // as taps.
    g.token_emb = name_tensor(ggml_get_rows(ctx, w.token_embd_w, g.input_ids), "dec.token_emb");
    g.audio_injected = name_tensor(ggml_add(ctx, g.token_emb, g.audio_in), "dec.audio_injected");
    dump_mark_output(g.token_emb);
    dump_mark_output(g.audio_injected);
    const LmHparams lm = lm_hparams(hp);
    const int32_t layers = hp.decoder.n_layers;
    ggml_tensor* x = g.audio_injected;
    const LmBlockInputs in{.mask = g.attn_mask, .positions = g.positions, .T = T};
    for (int32_t j = 0; j < layers; ++j) {
        LmBlockOptions options;
        options.flash = flash ? 1 : 0;
        // Each layer's output feeds the next, while the graph and cache are handed along so that
        // the block can add its cache writes.
        x = block_prefill(ctx, graph, x, lm_block_weights(ctx, w.decoder[size_t(j)], scale_all, j), lm, kv, j, in,
                          options);
        if (x == nullptr) return g;
        keep_layer_tap(g, x, j, layers);
    }
    g.out_before_head = name_tensor(output_norm(ctx, x, w, hp), "dec.out_before_head");
    dump_mark_output(g.out_before_head);
    if (all_logits) {
        // One column of logits per position, for callers that need more than the next token.
        g.logits_all = name_tensor(head(ctx, g.out_before_head, w), "dec.logits_all");
        g.logits = g.logits_all;
    } else {
        // Cutting to the last position before the head spares the vocabulary-wide product for the
        // others: with T = 40, one column is multiplied instead of 40. The result is flattened to
        // [vocab].
        ggml_tensor* logits = head(ctx, last_position(ctx, g.out_before_head), w);
        g.logits = name_tensor(ggml_reshape_1d(ctx, logits, logits->ne[0]), "dec.logits_raw");
    }
    ggml_set_output(g.logits);
    expand_prefill(graph, g);
    g.graph = graph;
    return g;
}

// Position, cache row and mask are inputs and not constants, so one built graph can serve
// successive positions as long as n_kv covers them.
StepGraph step_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, const LmKvCache& kv,
                     ggml_tensor* scale_all, int32_t n_kv, bool flash) {
    StepGraph g;
    if (ctx == nullptr || n_kv <= 0 || !cache_holds(kv, n_kv)) {
        engine_log(kLogError, "voxtral_realtime step: invalid arg (max_n_kv=%d)", n_kv);
        return g;
    }
    g.input_id = typed_input(ctx, GGML_TYPE_I32, "step.input_id", 1, 1);
    g.audio_in = typed_input(ctx, GGML_TYPE_F32, "step.audio_in", hp.decoder.hidden_size, 1);
    g.position = typed_input(ctx, GGML_TYPE_I32, "step.position", 1, 1);
    g.kv_idx = typed_input(ctx, GGML_TYPE_I64, "step.kv_idx", 1, 1);
    // One entry per cache row, so the caller has to close the rows that this position must not
    // see.
    g.mask = typed_input(ctx, GGML_TYPE_F16, "step.mask", n_kv, 1);
    ggml_cgraph* graph = new_graph(ctx, kStepGraphNodes, "step");
    if (graph == nullptr) return g;
    g.n_kv = n_kv;
    ggml_tensor* x = embed(ctx, w, g.input_id, g.audio_in);
    const LmHparams lm = lm_hparams(hp);
    const LmBlockInputs in{.mask = g.mask, .positions = g.position, .rows = g.kv_idx, .n_kv = n_kv};
    for (int32_t j = 0; j < hp.decoder.n_layers; ++j) {
        x = block_step(ctx, graph, x, lm_block_weights(ctx, w.decoder[size_t(j)], scale_all, j), lm, kv, j, in, flash);
        if (x == nullptr) return g;
    }
    g.logits = head(ctx, output_norm(ctx, x, w, hp), w);
    g.argmax = argmax_output(ctx, graph, g.logits, "step.logits", "step.argmax");
    g.graph = graph;
    return g;
}

// Like the step graph, but for T tokens, each with its own position, cache row and mask row. This
// is the shape speculative_decode's pass asks for: K = 4 drafts and the last token make T = 5.
VerifyGraph verify_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, const LmKvCache& kv,
                         ggml_tensor* scale_all, int32_t T, int32_t n_kv, bool flash) {
    VerifyGraph g;
    if (ctx == nullptr || T <= 0 || n_kv <= 0 || !cache_holds(kv, n_kv)) {
        engine_log(kLogError, "voxtral_realtime verify: invalid arg (T_verify=%d max_n_kv=%d)", T, n_kv);
        return g;
    }
    g.input_ids = typed_input(ctx, GGML_TYPE_I32, "verify.input_ids", T, 1);
    g.audio = typed_input(ctx, GGML_TYPE_F32, "verify.audio", hp.decoder.hidden_size, T);
    g.positions = typed_input(ctx, GGML_TYPE_I32, "verify.positions", T, 1);
    g.kv_idx = typed_input(ctx, GGML_TYPE_I64, "verify.kv_idx", T, 1);
    g.mask = typed_input(ctx, GGML_TYPE_F16, "verify.mask", n_kv, T);
    // Shares the step graph's node budget, since a larger T widens the tensors and does not add
    // layers.
    ggml_cgraph* graph = new_graph(ctx, kStepGraphNodes, "verify");
    if (graph == nullptr) return g;
    g.T = T;
    g.n_kv = n_kv;
    ggml_tensor* x = embed(ctx, w, g.input_ids, g.audio);
    const LmHparams lm = lm_hparams(hp);
    const LmBlockInputs in{.mask = g.mask, .positions = g.positions, .rows = g.kv_idx, .T = T, .n_kv = n_kv};
    for (int32_t j = 0; j < hp.decoder.n_layers; ++j) {
        x = block_prefill_chunk(ctx, graph, x, lm_block_weights(ctx, w.decoder[size_t(j)], scale_all, j), lm, kv, j, in,
                                flash);
        if (x == nullptr) return g;
    }
    // The head runs on all T positions, since each draft is checked against the prediction of the
    // position before it.
    g.logits = head(ctx, output_norm(ctx, x, w, hp), w);
    g.argmax = argmax_output(ctx, graph, g.logits, "verify.logits", "verify.argmax");
    g.graph = graph;
    return g;
}

}  // namespace auralis::voxtral_realtime
