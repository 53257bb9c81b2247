/*
 * Builds the three batched graphs, creating their named inputs, chaining the layers and marking
 * the results to be read back. Each builder checks its arguments first and sets the `graph` field
 * last, so a null `graph` tells the caller that building failed. The prefill and step graphs work
 * on the same cache and end in the same head; the prefill fills the prompt's slots and the step
 * graph then extends them by one position per clip and run. No input data is written here: the
 * caller allocates the graph and uploads it.
 */
#include "arch/voxtral_realtime/voxtral_realtime_batch_graphs.h"

#include "arch/voxtral_realtime/voxtral_realtime_decoder.h"
#include "arch/voxtral_realtime/voxtral_realtime_encoder.h"
#include "base/log.h"
#include "blocks/causal_lm/lm_blocks.h"
#include "blocks/graph.h"

namespace auralis::voxtral_realtime {

namespace {

// The sequence count must match exactly because it is the batch dimension of the cache, while
// unused positions at the end do no harm.
bool batched_cache_fits(const LmKvCache& kv, int32_t slots, int32_t n_batch) {
    return kv.k != nullptr && kv.n_seq == n_batch && kv.n_ctx >= slots;
}

// The normed last hidden states x [hidden, B], the tied head and the argmax
// per clip, expanded argmax first.
ggml_tensor* batched_head(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const Weights& w, const Hparams& hp,
                          ggml_tensor** logits, const char* argmax_name) {
    // `x` must already hold one column per clip. The logits come from the token embedding matrix,
    // so there is no separate output weight.
    ggml_tensor* normed = ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.decoder.rms_norm_eps), w.output_norm_w);
    *logits = mul_mat_f32(ctx, w.token_embd_w, normed);
    ggml_tensor* argmax = name_tensor(ggml_argmax(ctx, *logits), argmax_name);
    // Marked as outputs so that the allocator does not reuse their memory and they can still be
    // read after the compute.
    ggml_set_output(argmax);
    ggml_set_output(*logits);
    ggml_build_forward_expand(graph, argmax);
    ggml_build_forward_expand(graph, *logits);
    return argmax;
}

}  // namespace

EncoderBatchedGraph encoder_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_mel_frames,
                                          int32_t n_batch, bool flash) {
    EncoderBatchedGraph g;
    if (ctx == nullptr || n_mel_frames <= 4 || n_batch <= 0) {
        engine_log(kLogError, "voxtral_realtime encoder(batched): invalid arg (n_mel_frames=%d, n_batch=%d)",
                   n_mel_frames, n_batch);
        return g;
    }
    const int32_t T_enc = encoder_frames(n_mel_frames);
    // Integer division drops encoder frames that do not fill a whole group: with a factor of 4,
    // 103 frames give 25 tokens. Fewer frames than the factor give 0, which is refused below.
    const int32_t n_proj = T_enc / hp.projector.downsample_factor;
    if (n_proj <= 0) {
        engine_log(kLogError, "voxtral_realtime encoder(batched): T_enc=%d too small", T_enc);
        return g;
    }
    g.mel_in = typed_input(ctx, GGML_TYPE_F32, "enc.mel.in.batched", hp.encoder.num_mel_bins, n_mel_frames, n_batch);
    // Only mel_in has the batch dimension; positions and mask are shared by all clips.
    g.positions = typed_input(ctx, GGML_TYPE_I32, "enc.positions.batched", T_enc, 1);
    g.mask = typed_input(ctx, GGML_TYPE_F16, "enc.attn_mask.batched", T_enc, T_enc);
    const EncoderAttentionShape shape = encoder_attention_shape(hp, flash);
    ggml_tensor* x = front(ctx, w, g.mel_in);
    for (const EncoderLayerWeights& layer : w.encoder) x = encoder_layer(ctx, x, layer, hp, g.positions, g.mask, shape);
    x = rms_normed(ctx, x, w.final_norm_w, hp.encoder.rms_norm_eps);
    g.out = name_tensor(project(ctx, x, w, hp, n_proj), "proj.out.batched");
    ggml_set_output(g.out);
    // The last argument, false, leaves out gradients, since the graph is used for inference only.
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kEncoderGraphNodes, false);
    if (graph == nullptr) {
        engine_log(kLogError, "voxtral_realtime encoder(batched): ggml_new_graph_custom failed");
        // Returns an empty record instead of `g`, whose input tensors are already set.
        return EncoderBatchedGraph{};
    }
    ggml_build_forward_expand(graph, g.out);
    g.graph = graph;
    g.T_enc = T_enc;
    g.n_proj = n_proj;
    g.n_batch = n_batch;
    return g;
}

PrefillBatchedGraph prefill_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, const LmKvCache& kv,
                                          ggml_tensor* scale_all, int32_t T, int32_t n_batch, bool flash) {
    PrefillBatchedGraph g;
    if (ctx == nullptr || T <= 0 || n_batch <= 0 || !flash || !batched_cache_fits(kv, T, n_batch)) {
        engine_log(kLogError, "voxtral_realtime prefill(batched): invalid arg (T_prompt=%d, n_batch=%d)", T, n_batch);
        return g;
    }
    const int64_t hidden = hp.decoder.hidden_size;
    g.input_ids = typed_input(ctx, GGML_TYPE_I32, "dec.batched.input_ids", T, n_batch);
    // Flat over T * n_batch, to line up with the flattened ids it is added to.
    g.audio_dense = typed_input(ctx, GGML_TYPE_F32, "dec.batched.audio_dense", hidden, int64_t{T} * n_batch);
    g.positions = typed_input(ctx, GGML_TYPE_I32, "dec.batched.positions", T, 1);
    g.mask = typed_input(ctx, GGML_TYPE_F16, "dec.batched.mask", T, T);
    g.kv_idx = typed_input(ctx, GGML_TYPE_I64, "dec.batched.kv_idx", T, n_batch);
    g.last_idx = typed_input(ctx, GGML_TYPE_I32, "dec.batched.last_idx", 1, n_batch);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kPrefillGraphNodes, false);
    if (graph == nullptr) {
        engine_log(kLogError, "voxtral_realtime prefill(batched): graph alloc failed");
        return PrefillBatchedGraph{};
    }
    // Token lookup is done on one flat list, and the batch dimension is restored afterwards: T =
    // 39 and 4 clips give 156 ids, a [hidden, 156] sum with the audio, then [hidden, 39, 4].
    ggml_tensor* ids = ggml_reshape_1d(ctx, g.input_ids, int64_t{T} * n_batch);
    ggml_tensor* x = ggml_add(ctx, ggml_get_rows(ctx, w.token_embd_w, ids), g.audio_dense);
    x = ggml_reshape_3d(ctx, x, hidden, T, n_batch);
    const LmHparams lm = lm_hparams(hp);
    const LmBlockInputs in{.mask = g.mask, .positions = g.positions, .rows = g.kv_idx, .T = T, .B = n_batch};
    for (int32_t j = 0; j < hp.decoder.n_layers; ++j) {
        x = block_prefill_batched(ctx, graph, x, lm_block_weights(ctx, w.decoder[size_t(j)], scale_all, j), lm, kv, j,
                                  in, flash);
        if (x == nullptr) return PrefillBatchedGraph{};
    }
    // Picks one position per clip, so the head runs on B columns instead of T * B. ggml_get_rows
    // matches the second dimension of last_idx with the third of `x`, which is why that input is
    // shaped [1, B].
    ggml_tensor* last = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, g.last_idx), hidden, n_batch);
    g.argmax = batched_head(ctx, graph, last, w, hp, &g.logits, "dec.batched.argmax");
    g.graph = graph;
    g.T = T;
    g.n_batch = n_batch;
    return g;
}

StepBatchedGraph step_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, const LmKvCache& kv,
                                    ggml_tensor* scale_all, int32_t n_kv, int32_t n_batch, bool flash) {
    StepBatchedGraph g;
    if (ctx == nullptr || n_kv <= 0 || n_batch <= 0 || !flash || !batched_cache_fits(kv, n_kv, n_batch)) {
        engine_log(kLogError, "voxtral_realtime step(batched): invalid arg (max_n_kv=%d, n_batch=%d)", n_kv, n_batch);
        return g;
    }
    g.input_ids = typed_input(ctx, GGML_TYPE_I32, "step.batched.input_ids", n_batch, 1);
    g.audio_in = typed_input(ctx, GGML_TYPE_F32, "step.batched.audio_in", hp.decoder.hidden_size, n_batch);
    // One position per clip, unlike the prefill, where the clips share a single run of positions;
    // finished clips may stand at a different position from live ones.
    g.position = typed_input(ctx, GGML_TYPE_I32, "step.batched.position", n_batch, 1);
    g.kv_idx = typed_input(ctx, GGML_TYPE_I64, "step.batched.kv_idx", 1, n_batch);
    // Each clip has its own row of n_kv slots here, because the clips can differ in how many slots
    // are open.
    g.mask = typed_input(ctx, GGML_TYPE_F16, "step.batched.mask", n_kv, 1, 1, n_batch);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kStepGraphNodes, false);
    if (graph == nullptr) {
        engine_log(kLogError, "voxtral_realtime step(batched): graph alloc failed");
        return StepBatchedGraph{};
    }
    ggml_tensor* x = ggml_add(ctx, ggml_get_rows(ctx, w.token_embd_w, g.input_ids), g.audio_in);
    const LmHparams lm = lm_hparams(hp);
    // n_kv is fixed when the graph is built and the mask selects the slots in use, so the same
    // allocated graph can serve each step of the loop.
    const LmBlockInputs in{.mask = g.mask, .positions = g.position, .rows = g.kv_idx, .n_kv = n_kv, .B = n_batch};
    for (int32_t j = 0; j < hp.decoder.n_layers; ++j) {
        x = block_step_batched(ctx, graph, x, lm_block_weights(ctx, w.decoder[size_t(j)], scale_all, j), lm, kv, j, in,
                               flash);
        if (x == nullptr) return StepBatchedGraph{};
    }
    // `x` has a single position per clip already, so no row has to be picked before the head as in
    // the prefill.
    g.argmax = batched_head(ctx, graph, x, w, hp, &g.logits, "step.batched.argmax");
    g.graph = graph;
    g.n_kv = n_kv;
    g.n_batch = n_batch;
    return g;
}

}  // namespace auralis::voxtral_realtime
