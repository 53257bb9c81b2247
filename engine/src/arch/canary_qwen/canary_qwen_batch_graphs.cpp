#include "arch/canary_qwen/canary_qwen_batch_graphs.h"

#include "arch/canary_qwen/canary_qwen_decoder.h"
#include "base/log.h"
#include "blocks/causal_lm/lm_blocks.h"
#include "blocks/causal_lm/lm_decoder_graphs.h"

namespace auralis::canary_qwen {

namespace {

ggml_tensor* input(ggml_context* ctx, ggml_type type, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
    ggml_tensor* t = ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
    ggml_set_input(t);
    return t;
}

bool batch_fits(ggml_context* ctx, const LmKvCache& kv, int32_t T, int32_t S, bool flash) {
    return ctx != nullptr && T > 0 && S > 0 && flash && kv.k != nullptr && kv.v != nullptr && kv.n_seq == S &&
           kv.n_ctx >= T;
}

// The rows [hidden, S] through the tied head: logits [vocab, S] and their
// argmax, both outputs.
void head(ggml_context* ctx, ggml_tensor* rows, const Weights& w, const Hparams& hp, ggml_tensor*& logits,
          ggml_tensor*& argmax) {
    logits = lm_tied_head(ctx, rows, decoder_view(w, hp));
    argmax = ggml_argmax(ctx, logits);
    ggml_set_output(argmax);
    ggml_set_output(logits);
}

}  // namespace

BatchedPrefillGraph canary_qwen_prefill_batched_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                                      const LmKvCache& kv, int32_t T, int32_t T_audio, int32_t S,
                                                      bool flash) {
    BatchedPrefillGraph g;
    if (!batch_fits(ctx, kv, T, S, flash) || T_audio <= 0) {
        engine_log(kLogError, "canary_qwen prefill(batched): invalid arg");
        return g;
    }
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kPrefillGraphNodes, false);
    if (graph == nullptr) {
        engine_log(kLogError, "canary_qwen prefill(batched): ggml_new_graph_custom failed");
        return g;
    }
    const int64_t e = hp.decoder.hidden;
    g.ids = input(ctx, GGML_TYPE_I32, T, S);
    g.audio = input(ctx, GGML_TYPE_F32, e, int64_t{T} * S);
    g.keep = input(ctx, GGML_TYPE_F32, 1, int64_t{T} * S);
    g.positions = input(ctx, GGML_TYPE_I32, T);
    g.mask = input(ctx, GGML_TYPE_F16, T, T);
    g.kv_rows = input(ctx, GGML_TYPE_I64, T, S);
    g.last = input(ctx, GGML_TYPE_I32, 1, S);
    ggml_tensor* embedded = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, g.ids, int64_t{T} * S));
    ggml_tensor* x = ggml_add(ctx, ggml_mul(ctx, embedded, g.keep), g.audio);
    x = ggml_reshape_3d(ctx, x, e, T, S);
    const LmHparams lm = lm_hparams(hp);
    for (int32_t i = 0; i < hp.decoder.n_layers; ++i) {
        x = block_prefill_batched(ctx, graph, x, w.decoder[size_t(i)].lm, lm, kv, i, T, S, g.mask, g.positions,
                                  g.kv_rows, flash);
        if (x == nullptr) return g;
    }
    ggml_tensor* rows = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, g.last), e, S);
    head(ctx, rows, w, hp, g.logits, g.argmax);
    ggml_build_forward_expand(graph, g.argmax);
    ggml_build_forward_expand(graph, g.logits);
    g.graph = graph;
    g.T = T;
    g.T_audio = T_audio;
    g.S = S;
    return g;
}

BatchedStepGraph canary_qwen_step_batched_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                                const LmKvCache& kv, int32_t n_kv, int32_t S, bool flash) {
    BatchedStepGraph g;
    if (!batch_fits(ctx, kv, n_kv, S, flash)) {
        engine_log(kLogError, "canary_qwen step(batched): invalid arg");
        return g;
    }
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kLmStepGraphNodes, false);
    if (graph == nullptr) {
        engine_log(kLogError, "canary_qwen step(batched): ggml_new_graph_custom failed");
        return g;
    }
    g.ids = input(ctx, GGML_TYPE_I32, S);
    g.positions = input(ctx, GGML_TYPE_I32, S);
    g.kv_rows = input(ctx, GGML_TYPE_I64, 1, S);
    g.mask = input(ctx, GGML_TYPE_F16, n_kv, 1, 1, S);
    ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, g.ids);
    const LmHparams lm = lm_hparams(hp);
    for (int32_t i = 0; i < hp.decoder.n_layers; ++i) {
        x = block_step_batched(ctx, graph, x, w.decoder[size_t(i)].lm, lm, kv, i, n_kv, S, g.mask, g.positions,
                               g.kv_rows, flash);
        if (x == nullptr) return g;
    }
    head(ctx, x, w, hp, g.logits, g.argmax);
    ggml_build_forward_expand(graph, g.argmax);
    ggml_build_forward_expand(graph, g.logits);
    g.graph = graph;
    g.n_kv = n_kv;
    g.S = S;
    return g;
}

}  // namespace auralis::canary_qwen
