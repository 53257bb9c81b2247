/*
 * Builds the graph that turns one token id into the logits and the best next id. The id selects an
 * embedding row, which passes through the decoder's blocks and then the tied output head. The
 * caller supplies the id, position, cache row and mask as input tensors. The graph field is set
 * last, so it tells a finished result from one abandoned early.
 */
#include "blocks/causal_lm/lm_step_graph.h"

#include "base/log.h"
#include "blocks/causal_lm/lm_blocks.h"
#include "blocks/graph.h"

namespace auralis {

namespace {

ggml_tensor* step_input(ggml_context* ctx, ggml_type type, const char* name, int64_t n) {
    ggml_tensor* t = ggml_new_tensor_1d(ctx, type, n);
    ggml_set_name(t, name);
    // The flag makes the graph allocator give the tensor its own storage up front, so the caller
    // can fill it before the computation.
    ggml_set_input(t);
    return t;
}

// Tests the arguments before the cache and the cache tensors before its capacity. An n_kv equal to
// n_ctx is accepted.
bool step_fits(ggml_context* ctx, const LmKvCache& kv, int32_t n_kv, const char* who) {
    if (ctx == nullptr || n_kv <= 0) {
        engine_log(kLogError, "%s: invalid arg (max_n_kv=%d)", who, n_kv);
        return false;
    }
    if (kv.k == nullptr || kv.v == nullptr) {
        engine_log(kLogError, "%s: kv_cache not initialized", who);
        return false;
    }
    if (kv.n_ctx < n_kv) {
        engine_log(kLogError, "%s: max_n_kv=%d exceeds kv_cache.n_ctx=%d", who, n_kv, kv.n_ctx);
        return false;
    }
    return true;
}

}  // namespace

ggml_tensor* lm_tied_head(ggml_context* ctx, ggml_tensor* x, const LmDecoderView& decoder, float rms_norm_eps) {
    ggml_tensor* h = ggml_mul(ctx, ggml_rms_norm(ctx, x, rms_norm_eps), decoder.output_norm);
    // The embedding [hidden, vocab] times the normalised activations [hidden, n] gives one dot
    // product per vocabulary entry, [vocab, n].
    return mul_mat_f32(ctx, decoder.token_embd, h);
}

LmOneStepGraph lm_one_step_graph(ggml_context* ctx, const LmDecoderView& decoder, const LmHparams& hparams,
                                 const LmKvCache& kv, int32_t n_kv, bool flash, const char* who) {
    LmOneStepGraph g;
    if (!step_fits(ctx, kv, n_kv, who)) return g;
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kLmStepGraphNodes, false);
    if (graph == nullptr) {
        engine_log(kLogError, "%s: ggml_new_graph_custom failed", who);
        return g;
    }
    g.n_kv = n_kv;
    g.input_id = step_input(ctx, GGML_TYPE_I32, "step.input_id", 1);
    g.position = step_input(ctx, GGML_TYPE_I32, "step.position", 1);
    g.kv_idx = step_input(ctx, GGML_TYPE_I64, "step.kv_idx", 1);
    // A 1-D tensor of n_kv elements has the same extents as the [n_kv, 1] mask of a single query.
    g.mask = step_input(ctx, GGML_TYPE_F16, "step.mask", n_kv);
    ggml_tensor* x = ggml_get_rows(ctx, decoder.token_embd, g.input_id);
    for (size_t i = 0; i < decoder.blocks.size() && x != nullptr; ++i) {
        x = block_step(ctx, graph, x, decoder.blocks[i], hparams, kv, int32_t(i), n_kv, g.mask, g.position, g.kv_idx,
                       flash);
    }
    // The inputs are already set at this point but the graph is not, so callers should judge
    // success by the graph field.
    if (x == nullptr) return g;
    ggml_tensor* logits = lm_tied_head(ctx, x, decoder, hparams.rms_norm_eps);
    g.argmax = name_tensor(ggml_argmax(ctx, logits), "step.argmax");
    g.logits = name_tensor(ggml_reshape_1d(ctx, logits, logits->ne[0]), "step.logits");
    // Marked as outputs so that the allocator does not reuse their memory for later nodes.
    ggml_set_output(g.argmax);
    ggml_set_output(g.logits);
    ggml_build_forward_expand(graph, g.argmax);
    // The argmax reads the logits before the reshape, so expanding it does not bring in the
    // reshaped tensor; that one needs its own expansion.
    ggml_build_forward_expand(graph, g.logits);
    g.graph = graph;
    return g;
}

}  // namespace auralis
