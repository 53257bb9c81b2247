/*
 * Builds two ggml graphs that run S sequences together: a prefill over prompts padded to T
 * positions, and a step of one token per sequence. Each builder checks its arguments, creates the
 * input tensors, turns ids into scaled embeddings, sends them through the decoder blocks and ends
 * in the same head. The graph pointer and the sizes go into the record last, so a null graph means
 * that building stopped early, even when some inputs are already set. The upload can run only once
 * the prefill graph's tensors have storage.
 */
#include "family/audio_llm/lm_batched_graphs.h"

#include <ggml-backend.h>

#include "base/log.h"
#include "blocks/causal_lm/lm_blocks.h"

namespace auralis {

namespace {

ggml_tensor* input(ggml_context* ctx, ggml_type type, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
    ggml_tensor* t = ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
    ggml_set_input(t);
    return t;
}

// T is the padded prompt length for a prefill and n_kv for a step; both count cache rows per
// sequence. The cache may be longer than needed but must hold exactly S sequences: n_ctx 512
// accepts T 300, while n_seq 4 refuses S 3.
bool batch_fits(ggml_context* ctx, const LmKvCache& kv, int32_t T, int32_t S, bool flash) {
    return ctx != nullptr && T > 0 && S > 0 && flash && kv.k != nullptr && kv.v != nullptr && kv.n_seq == S &&
           kv.n_ctx >= T;
}

// `nodes` is the graph's fixed capacity, so it has to cover the ops of all layers; false leaves
// out gradients.
ggml_cgraph* new_graph(ggml_context* ctx, int nodes, const char* who, const char* what) {
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, nodes, false);
    if (graph == nullptr) engine_log(kLogError, "%s %s(batched): ggml_new_graph_custom failed", who, what);
    return graph;
}

// The rows [hidden, S] through the head: logits [vocab, S] and their
// argmax, both outputs and both in the graph.
void head(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* rows, const LmDecoder& d, ggml_tensor*& logits,
          ggml_tensor*& argmax) {
    logits = lm_tied_head(ctx, rows, d);
    argmax = ggml_argmax(ctx, logits);
    // The output flags keep the allocator from reusing this memory for later nodes. The logits
    // need theirs too: they are only an intermediate of the argmax and could otherwise be
    // overwritten before the host reads them.
    ggml_set_output(argmax);
    ggml_set_output(logits);
    ggml_build_forward_expand(graph, argmax);
    ggml_build_forward_expand(graph, logits);
}

ggml_tensor* scaled(ggml_context* ctx, ggml_tensor* x, float scale) {
    return scale == 1.0f ? x : ggml_scale(ctx, x, scale);
}

}  // namespace

LmBatchedPrefillGraph lm_batched_prefill_graph(ggml_context* ctx, const LmDecoder& d, const LmKvCache& kv, int32_t T,
                                               int32_t T_audio, int32_t S, bool flash, const char* who) {
    LmBatchedPrefillGraph g;
    // T_audio shapes no tensor here and is only recorded, but a batch without audio is still
    // refused.
    if (!batch_fits(ctx, kv, T, S, flash) || T_audio <= 0) {
        engine_log(kLogError, "%s prefill(batched): invalid arg", who);
        return g;
    }
    ggml_cgraph* graph = new_graph(ctx, kLmPrefillGraphNodes, who, "prefill");
    if (graph == nullptr) return g;
    const int64_t e = d.token_embd->ne[0];
    g.ids = input(ctx, GGML_TYPE_I32, T, S);
    g.audio = input(ctx, GGML_TYPE_F32, e, int64_t{T} * S);
    g.keep = input(ctx, GGML_TYPE_F32, 1, int64_t{T} * S);
    // Positions and mask have no S dimension, so all clips share them. What differs between clips
    // comes in through `keep`, `audio`, `kv_rows` and `last`.
    g.positions = input(ctx, GGML_TYPE_I32, T);
    g.mask = input(ctx, GGML_TYPE_F16, T, T);
    g.kv_rows = input(ctx, GGML_TYPE_I64, T, S);
    g.last = input(ctx, GGML_TYPE_I32, 1, S);
    // The ids are flattened so that one lookup serves the batch: position t of clip s becomes
    // column s * T + t, so with T = 100, position 5 of clip 2 is column 205. `audio` and `keep`
    // use the same layout.
    ggml_tensor* embedded = ggml_get_rows(ctx, d.token_embd, ggml_reshape_1d(ctx, g.ids, int64_t{T} * S));
    // `keep` broadcasts over the hidden dimension. At an audio position it is 0, which erases the
    // placeholder's embedding and leaves the audio row; at a text position it is 1 and the audio
    // row adds 0. This replaces rows without needing the spans to line up across clips.
    ggml_tensor* x = scaled(ctx, ggml_add(ctx, ggml_mul(ctx, embedded, g.keep), g.audio), d.embedding_scale);
    x = ggml_reshape_3d(ctx, x, e, T, S);
    const LmBlockInputs in{.mask = g.mask, .positions = g.positions, .rows = g.kv_rows, .T = T, .B = S};
    for (size_t i = 0; i < d.blocks.size(); ++i) {
        x = block_prefill_batched(ctx, graph, x, d.blocks[i], d.hparams, kv, int32_t(i), in, flash);
        if (x == nullptr) return g;
    }
    // The indices in `last` count within each clip, not in the flattened batch: with T = 100 and
    // an 80-token prompt in clip 2 the entry is 79, not 279. Picking the rows before the head
    // means S rows, not T * S, are multiplied by the vocabulary matrix.
    head(ctx, graph, ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, g.last), e, S), d, g.logits, g.argmax);
    g.graph = graph;
    g.T = T;
    g.T_audio = T_audio;
    g.S = S;
    return g;
}

// The tensor sizes decide how many bytes are read, so the prompts must have been laid out for the
// same T and S as the graph.
void upload_lm_batched_prompts(const LmBatchedPrefillGraph& g, const BatchedPrompts& p) {
    ggml_backend_tensor_set(g.ids, p.ids.data(), 0, ggml_nbytes(g.ids));
    ggml_backend_tensor_set(g.audio, p.dense.data(), 0, ggml_nbytes(g.audio));
    ggml_backend_tensor_set(g.keep, p.keep.data(), 0, ggml_nbytes(g.keep));
    ggml_backend_tensor_set(g.positions, p.positions.data(), 0, ggml_nbytes(g.positions));
    ggml_backend_tensor_set(g.mask, p.mask.data(), 0, ggml_nbytes(g.mask));
    ggml_backend_tensor_set(g.kv_rows, p.kv_idx.data(), 0, ggml_nbytes(g.kv_rows));
    ggml_backend_tensor_set(g.last, p.last_idx.data(), 0, ggml_nbytes(g.last));
}

LmBatchedStepGraph lm_batched_step_graph(ggml_context* ctx, const LmDecoder& d, const LmKvCache& kv, int32_t n_kv,
                                         int32_t S, bool flash, const char* who) {
    LmBatchedStepGraph g;
    if (!batch_fits(ctx, kv, n_kv, S, flash)) {
        engine_log(kLogError, "%s step(batched): invalid arg", who);
        return g;
    }
    ggml_cgraph* graph = new_graph(ctx, kLmStepGraphNodes, who, "step");
    if (graph == nullptr) return g;
    g.ids = input(ctx, GGML_TYPE_I32, S);
    g.positions = input(ctx, GGML_TYPE_I32, S);
    g.kv_rows = input(ctx, GGML_TYPE_I64, 1, S);
    // Unlike the prefill's, this mask has an S dimension, because the sequences have filled
    // different numbers of cache rows.
    g.mask = input(ctx, GGML_TYPE_F16, n_kv, 1, 1, S);
    ggml_tensor* x = scaled(ctx, ggml_get_rows(ctx, d.token_embd, g.ids), d.embedding_scale);
    const LmBlockInputs in{.mask = g.mask, .positions = g.positions, .rows = g.kv_rows, .n_kv = n_kv, .B = S};
    for (size_t i = 0; i < d.blocks.size(); ++i) {
        x = block_step_batched(ctx, graph, x, d.blocks[i], d.hparams, kv, int32_t(i), in, flash);
        if (x == nullptr) return g;
    }
    head(ctx, graph, x, d, g.logits, g.argmax);
    g.graph = graph;
    g.n_kv = n_kv;
    g.S = S;
    return g;
}

}  // namespace auralis
