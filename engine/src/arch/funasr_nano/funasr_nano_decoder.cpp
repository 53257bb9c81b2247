#include "arch/funasr_nano/funasr_nano_decoder.h"

#include "base/log.h"
#include "blocks/causal_lm/lm_blocks.h"
#include "blocks/graph.h"

namespace auralis::funasr_nano {

namespace {

LmDecoder lm_decoder(const FunAsrNanoWeights& w, const FunAsrNanoHparams& hp) {
    LmDecoder d;
    d.token_embd = w.token_embd;
    d.output_norm = w.output_norm;
    d.hparams = funasr_nano_lm_hparams(hp);
    d.blocks.reserve(w.layers.size());
    for (const FunAsrNanoLayerWeights& layer : w.layers) d.blocks.push_back(lm_block_weights(layer));
    return d;
}

ggml_tensor* batch_input(ggml_context* ctx, ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    ggml_tensor* t = ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
    ggml_set_input(t);
    return t;
}

// The tied head on S rows [hidden, S]: logits [vocab, S] and their argmax.
void batched_head(ggml_context* ctx, ggml_tensor* rows, const LmDecoder& d, ggml_tensor*& logits,
                  ggml_tensor*& argmax) {
    ggml_tensor* h = ggml_mul(ctx, ggml_rms_norm(ctx, rows, d.hparams.rms_norm_eps), d.output_norm);
    logits = mul_mat_f32(ctx, d.token_embd, h);
    argmax = ggml_argmax(ctx, logits);
    ggml_set_output(logits);
    ggml_set_output(argmax);
}

}  // namespace

LmHparams funasr_nano_lm_hparams(const FunAsrNanoHparams& hp) {
    LmHparams h;
    h.n_head = hp.decoder.n_heads;
    h.n_head_kv = hp.decoder.n_kv_heads;
    h.head_dim = hp.decoder.head_dim;
    h.n_ctx_orig = hp.decoder.max_position_embeddings;
    h.rms_norm_eps = hp.decoder.rms_norm_eps;
    h.rope_theta = hp.decoder.rope_theta;
    return h;
}

LmPrefillGraph funasr_nano_decoder_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHparams& hp,
                                         const LmKvCache& kv, int32_t T_prompt, int32_t T_audio, int32_t prefix_len,
                                         int32_t suffix_len, bool flash, bool last_only) {
    LmPrefillRequest r;
    r.T = T_prompt;
    r.T_audio = T_audio;
    r.prefix = prefix_len;
    r.suffix = suffix_len;
    r.audio_width = hp.decoder.hidden_size;
    r.flash = flash;
    r.last_only = last_only;
    r.audio_required = false;
    r.who = "funasr_nano decoder";
    r.audio_name = "dec.audio_in";
    r.spliced_name = "dec.inputs_embeds.with_audio";
    r.logits_name = "dec.logits_raw.prefill";
    return lm_prefill_graph(ctx, lm_decoder(w, hp), kv, r);
}

LmSingleStepGraph funasr_nano_step_graph(ggml_context* ctx, const FunAsrNanoWeights& w, const FunAsrNanoHparams& hp,
                                         const LmKvCache& kv, int32_t n_kv, bool flash) {
    return lm_single_step_graph(ctx, lm_decoder(w, hp), kv, n_kv, flash, "funasr_nano step");
}

BatchedPrefillGraph funasr_nano_prefill_batched_graph(ggml_context* ctx, const FunAsrNanoWeights& w,
                                                      const FunAsrNanoHparams& hp, const LmKvCache& kv, int32_t T,
                                                      int32_t T_audio, int32_t n_seq, bool flash) {
    BatchedPrefillGraph g;
    if (ctx == nullptr || T <= 0 || T_audio <= 0 || n_seq <= 0 || !flash || kv.k == nullptr || kv.n_seq != n_seq ||
        kv.n_ctx < T) {
        engine_log(kLogError, "funasr_nano prefill(batched): invalid arg");
        return g;
    }
    const int64_t hidden = hp.decoder.hidden_size, rows = int64_t{T} * n_seq;
    g.T = T;
    g.T_audio = T_audio;
    g.n_seq = n_seq;
    g.ids = batch_input(ctx, GGML_TYPE_I32, T, n_seq, 1, 1);
    g.audio = batch_input(ctx, GGML_TYPE_F32, hidden, rows, 1, 1);
    g.audio_select = batch_input(ctx, GGML_TYPE_F32, 1, rows, 1, 1);
    g.positions = batch_input(ctx, GGML_TYPE_I32, T, 1, 1, 1);
    g.mask = batch_input(ctx, GGML_TYPE_F16, T, T, 1, 1);
    g.cache_rows = batch_input(ctx, GGML_TYPE_I64, T, n_seq, 1, 1);
    g.last = batch_input(ctx, GGML_TYPE_I32, 1, n_seq, 1, 1);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kLmPrefillGraphNodes, false);
    if (graph == nullptr) {
        engine_log(kLogError, "funasr_nano prefill(batched): ggml_new_graph_custom failed");
        return g;
    }
    const LmDecoder d = lm_decoder(w, hp);
    ggml_tensor* e = ggml_get_rows(ctx, d.token_embd, ggml_reshape_1d(ctx, g.ids, rows));
    ggml_tensor* x = ggml_reshape_3d(ctx, ggml_add(ctx, ggml_mul(ctx, e, g.audio_select), g.audio), hidden, T, n_seq);
    for (size_t i = 0; i < d.blocks.size(); ++i) {
        x = block_prefill_batched(ctx, graph, x, d.blocks[i], d.hparams, kv, int32_t(i), T, n_seq, g.mask, g.positions,
                                  g.cache_rows, true);
        if (x == nullptr) return g;
    }
    ggml_tensor* last = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, g.last), hidden, n_seq);
    batched_head(ctx, last, d, g.logits, g.argmax);
    ggml_build_forward_expand(graph, g.argmax);
    ggml_build_forward_expand(graph, g.logits);
    g.graph = graph;
    return g;
}

BatchedStepGraph funasr_nano_step_batched_graph(ggml_context* ctx, const FunAsrNanoWeights& w,
                                                const FunAsrNanoHparams& hp, const LmKvCache& kv, int32_t n_kv,
                                                int32_t n_seq, bool flash) {
    BatchedStepGraph g;
    if (ctx == nullptr || n_kv <= 0 || n_seq <= 0 || !flash || kv.k == nullptr || kv.n_seq != n_seq ||
        kv.n_ctx < n_kv) {
        engine_log(kLogError, "funasr_nano step(batched): invalid arg");
        return g;
    }
    g.n_kv = n_kv;
    g.n_seq = n_seq;
    g.ids = batch_input(ctx, GGML_TYPE_I32, n_seq, 1, 1, 1);
    g.positions = batch_input(ctx, GGML_TYPE_I32, n_seq, 1, 1, 1);
    g.cache_rows = batch_input(ctx, GGML_TYPE_I64, 1, n_seq, 1, 1);
    g.mask = batch_input(ctx, GGML_TYPE_F16, n_kv, 1, 1, n_seq);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kLmStepGraphNodes, false);
    if (graph == nullptr) {
        engine_log(kLogError, "funasr_nano step(batched): ggml_new_graph_custom failed");
        return g;
    }
    const LmDecoder d = lm_decoder(w, hp);
    ggml_tensor* x = ggml_get_rows(ctx, d.token_embd, g.ids);
    for (size_t i = 0; i < d.blocks.size(); ++i) {
        x = block_step_batched(ctx, graph, x, d.blocks[i], d.hparams, kv, int32_t(i), n_kv, n_seq, g.mask, g.positions,
                               g.cache_rows, true);
        if (x == nullptr) return g;
    }
    batched_head(ctx, x, d, g.logits, g.argmax);
    ggml_build_forward_expand(graph, g.argmax);
    ggml_build_forward_expand(graph, g.logits);
    g.graph = graph;
    return g;
}

}  // namespace auralis::funasr_nano
