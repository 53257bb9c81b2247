/*
 * Builds the graphs for one sequence: a prefill over a whole prompt, optionally with audio rows in
 * place of placeholder tokens, and a step that runs one token against n_kv cache rows. Both check
 * the request and the cache first, log the condition that failed, and return a record whose graph
 * is null when building stops early. The prefill also names intermediate tensors and keeps them as
 * taps for dumping. The output norm and head are shared by both graphs and offered to other
 * builders through lm_tied_head.
 */
#include "family/audio_llm/lm_decoder_graphs.h"

#include <cstdio>
#include <initializer_list>

#include "base/dump.h"
#include "base/log.h"
#include "blocks/causal_lm/lm_blocks.h"
#include "blocks/graph.h"
#include "family/audio_llm/audio_llm.h"

namespace auralis {

namespace {

// RMS normalisation followed by the learned per-channel weights, which broadcast over all rows.
ggml_tensor* output_norm(ggml_context* ctx, ggml_tensor* x, const LmDecoder& d) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, d.hparams.rms_norm_eps), d.output_norm);
}

ggml_tensor* scaled_by(ggml_context* ctx, ggml_tensor* x, float scale) {
    return scale == 1.0f ? x : ggml_scale(ctx, x, scale);
}

// The head on normed rows [hidden, n]: [vocab, n].
ggml_tensor* head_rows(ggml_context* ctx, ggml_tensor* rows, const LmDecoder& d) {
    // A decoder without its own output matrix reuses the embedding table. Either has one row of
    // hidden size per token, so multiplying by [hidden, n] gives one score per token and row.
    ggml_tensor* weights = d.output != nullptr ? d.output : d.token_embd;
    return scaled_by(ctx, mul_mat_f32(ctx, weights, rows), d.logits_scale);
}

// The head on one row [hidden, 1]: [vocab].
ggml_tensor* head(ggml_context* ctx, ggml_tensor* row, const LmDecoder& d) {
    ggml_tensor* logits = head_rows(ctx, row, d);
    return ggml_reshape_1d(ctx, logits, logits->ne[0]);
}

bool prefill_fits(ggml_context* ctx, const LmKvCache& kv, const LmPrefillRequest& r) {
    const int32_t least_audio = r.audio_required ? 1 : 0;
    if (ctx == nullptr || r.T < 1 || r.T_audio < least_audio) {
        engine_log(kLogError, "%s: invalid arg (T_prompt=%d, %s=%d)", r.who, r.T, r.audio_label, r.T_audio);
        return false;
    }
    // The audio must be one unbroken span between prefix and suffix that together fill the prompt:
    // 10 + 100 + 5 needs T = 115. The sum is taken in 64 bits so that it cannot wrap to a match.
    if (r.prefix < 0 || r.suffix < 0 || int64_t{r.prefix} + r.T_audio + r.suffix != r.T) {
        engine_log(kLogError, "%s: prefix_len(%d) + %s(%d) + suffix_len(%d) != T_prompt(%d)", r.who, r.prefix,
                   r.audio_label, r.T_audio, r.suffix, r.T);
        return false;
    }
    if (kv.k == nullptr || kv.v == nullptr) {
        engine_log(kLogError, "%s: kv_cache not initialized", r.who);
        return false;
    }
    if (kv.n_ctx < r.T) {
        engine_log(kLogError, "%s: T_prompt=%d exceeds kv_cache.n_ctx=%d", r.who, r.T, kv.n_ctx);
        return false;
    }
    return true;
}

// Expanding a tensor that is already in the graph adds no node, so taps on the path to the logits
// cost no extra computation.
void expand_taps(ggml_cgraph* graph, std::initializer_list<ggml_tensor*> taps) {
    for (ggml_tensor* tap : taps) {
        ggml_build_forward_expand(graph, tap);
        dump_mark_output(tap);
    }
}

// The token embeddings with the audio rows in place of the placeholders.
ggml_tensor* spliced_input(ggml_context* ctx, LmPrefillGraph& g, const LmPrefillRequest& r) {
    // Without audio no input is created and g.audio stays null, which upload_lm_prefill tests
    // before it uploads audio rows.
    if (r.T_audio == 0) return g.token_emb;
    g.audio = typed_input(ctx, GGML_TYPE_F32, r.audio_name, r.audio_width, r.T_audio);
    return inject_audio_rows(ctx, g.token_emb, g.audio, r.prefix, r.suffix, r.who);
}

}  // namespace

// Expects rows straight from the last block and applies the output norm itself, so callers must
// not norm them first. Despite the name, a separate output matrix is used when the decoder has
// one.
ggml_tensor* lm_tied_head(ggml_context* ctx, ggml_tensor* rows, const LmDecoder& decoder) {
    return head_rows(ctx, output_norm(ctx, rows, decoder), decoder);
}

LmPrefillGraph lm_prefill_graph(ggml_context* ctx, const LmDecoder& d, const LmKvCache& kv, const LmPrefillRequest& r) {
    LmPrefillGraph g;
    if (!prefill_fits(ctx, kv, r)) return g;
    const int32_t T = r.T;
    g.T = T;
    g.T_audio = r.T_audio;
    g.prefix = r.prefix;
    g.suffix = r.suffix;
    g.input_ids = typed_input(ctx, GGML_TYPE_I32, "dec.input_ids", T, 1);
    g.token_emb = name_tensor(ggml_get_rows(ctx, d.token_embd, g.input_ids), "dec.token_emb");
    ggml_tensor* x = spliced_input(ctx, g, r);
    g.positions = typed_input(ctx, GGML_TYPE_I32, "dec.positions", T, 1);
    g.attn_mask = typed_input(ctx, GGML_TYPE_F16, "dec.attn_mask", T, T);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kLmPrefillGraphNodes, false);
    if (graph == nullptr) {
        engine_log(kLogError, "%s: ggml_new_graph_custom failed", r.who);
        return g;
    }
    if (x == nullptr) return g;
    g.spliced = name_tensor(x, r.spliced_name);
    // Scaling comes after the splice, so audio rows are scaled like text rows, while the `spliced`
    // tap shows the values before scaling.
    x = scaled_by(ctx, x, d.embedding_scale);
    const int32_t layers = int32_t(d.blocks.size());
    char name[GGML_MAX_NAME];
    const LmBlockInputs in{.mask = g.attn_mask, .positions = g.positions, .T = T};
    for (int32_t i = 0; i < layers; ++i) {
        LmBlockOptions options;
        options.flash = r.flash ? 1 : 0;
        // Only the last block may be limited to the final row: the blocks before it must pass on
        // every position, since the next block computes keys and values from them.
        options.last_only = r.last_only && i == layers - 1 ? 1 : 0;
        options.seq = r.seq;
        options.n_seq = r.n_seq;
        x = block_prefill(ctx, graph, x, d.blocks[size_t(i)], d.hparams, kv, i, in, options);
        if (x == nullptr) return g;
        if (i == 0) g.block0 = name_tensor(x, "dec.block.0.out");
        // With 28 layers the taps are blocks 0, 14 and 27. With two layers the middle and last
        // taps are the same tensor.
        if (i == layers / 2) {
            std::snprintf(name, sizeof name, "dec.block.%d.out", i);
            g.block_mid = name_tensor(x, name);
        }
        if (i == layers - 1 && i > 0) {
            std::snprintf(name, sizeof name, "dec.block.%d.out", i);
            g.block_last = name_tensor(x, name);
        }
    }
    // A one-layer decoder skips the branch for the last block, because its only block is already
    // block0.
    if (g.block_last == nullptr) g.block_last = g.block0;
    g.out_before_head = name_tensor(output_norm(ctx, x, d), "dec.out_before_head");
    ggml_tensor* last = g.out_before_head;
    // Only the final position predicts the next token. With 115 rows the view starts at row 114,
    // and ggml_cont copies it into a tensor of its own; if the last block already returned a
    // single row, nothing is cut.
    if (last->ne[1] > 1) {
        last =
            ggml_cont(ctx, ggml_view_2d(ctx, last, last->ne[0], 1, last->nb[1], size_t(last->ne[1] - 1) * last->nb[1]));
    }
    g.logits = name_tensor(head(ctx, last, d), r.logits_name);
    ggml_set_output(g.logits);
    ggml_build_forward_expand(graph, g.logits);
    expand_taps(graph, {g.token_emb, g.spliced, g.block0, g.block_mid, g.block_last, g.out_before_head});
    g.graph = graph;
    return g;
}

// n_kv is fixed when the graph is built, so one graph serves every position below it; the mask
// tells which of those rows count at each step.
LmSingleStepGraph lm_single_step_graph(ggml_context* ctx, const LmDecoder& d, const LmKvCache& kv, int32_t n_kv,
                                       bool flash, const char* who) {
    LmSingleStepGraph g;
    if (ctx == nullptr || n_kv < 1) {
        engine_log(kLogError, "%s: invalid arg (max_n_kv=%d)", who, n_kv);
        return g;
    }
    if (kv.k == nullptr) {
        engine_log(kLogError, "%s: kv_cache not initialized", who);
        return g;
    }
    if (kv.n_ctx < n_kv) {
        engine_log(kLogError, "%s: max_n_kv=%d exceeds kv_cache.n_ctx=%d", who, n_kv, kv.n_ctx);
        return g;
    }
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kLmStepGraphNodes, false);
    if (graph == nullptr) {
        engine_log(kLogError, "%s: ggml_new_graph_custom failed", who);
        return g;
    }
    g.n_kv = n_kv;
    g.input_id = typed_input(ctx, GGML_TYPE_I32, "step.input_id", 1, 1);
    g.position = typed_input(ctx, GGML_TYPE_I32, "step.position", 1, 1);
    // The cache row is an input and not a constant in the graph, so a new position needs only new
    // input data, not a rebuild.
    g.kv_idx = typed_input(ctx, GGML_TYPE_I64, "step.kv_idx", 1, 1);
    g.mask = typed_input(ctx, GGML_TYPE_F16, "step.mask", n_kv, 1);
    ggml_tensor* x = scaled_by(ctx, ggml_get_rows(ctx, d.token_embd, g.input_id), d.embedding_scale);
    const LmBlockInputs in{.mask = g.mask, .positions = g.position, .rows = g.kv_idx, .n_kv = n_kv};
    for (size_t i = 0; i < d.blocks.size(); ++i) {
        x = block_step(ctx, graph, x, d.blocks[i], d.hparams, kv, int32_t(i), in, flash);
        // The inputs made so far stay in the record, so callers have to test `graph`, not the
        // tensors.
        if (x == nullptr) return g;
    }
    g.logits = name_tensor(head(ctx, output_norm(ctx, x, d), d), "step.logits");
    // The argmax runs along the first dimension, so [vocab, 1] yields the single I32 that
    // LmStepRunner reads back as the next token.
    g.argmax = name_tensor(ggml_argmax(ctx, ggml_reshape_2d(ctx, g.logits, g.logits->ne[0], 1)), "step.argmax");
    ggml_set_output(g.argmax);
    ggml_set_output(g.logits);
    ggml_build_forward_expand(graph, g.argmax);
    ggml_build_forward_expand(graph, g.logits);
    g.graph = graph;
    return g;
}

}  // namespace auralis
