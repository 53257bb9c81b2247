#include "arch/qwen3_asr/qwen3_asr_decoder.h"

#include <cstdio>

#include "base/dump.h"
#include "base/log.h"
#include "blocks/causal_lm/audio_llm.h"
#include "blocks/causal_lm/lm_blocks.h"
#include "blocks/graph.h"

namespace auralis::qwen3_asr {

namespace {

ggml_tensor* typed_input(ggml_context* ctx, ggml_type type, const char* name, int64_t ne0, int64_t ne1) {
    ggml_tensor* t = ne1 > 1 ? ggml_new_tensor_2d(ctx, type, ne0, ne1) : ggml_new_tensor_1d(ctx, type, ne0);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

ggml_tensor* output_norm(ggml_context* ctx, ggml_tensor* x, const Weights& w, const Hparams& hp) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.decoder.rms_norm_eps), w.output_norm_w);
}

// The tied head on one row [hidden, 1]: [vocab].
ggml_tensor* head(ggml_context* ctx, ggml_tensor* row, const Weights& w) {
    ggml_tensor* logits = mul_mat_f32(ctx, w.token_embd_w, row);
    return ggml_reshape_1d(ctx, logits, logits->ne[0]);
}

bool prefill_args_fit(ggml_context* ctx, const LmKvCache& kv, int32_t T, int32_t T_enc, int32_t prefix,
                      int32_t suffix) {
    if (ctx == nullptr || T < 1 || T_enc < 1) {
        engine_log(kLogError, "qwen3_asr decoder: invalid arg (T_prompt=%d, T_enc=%d)", T, T_enc);
        return false;
    }
    if (prefix < 0 || suffix < 0 || int64_t{prefix} + T_enc + suffix != T) {
        engine_log(kLogError, "qwen3_asr decoder: prefix_len(%d) + T_enc(%d) + suffix_len(%d) != T_prompt(%d)", prefix,
                   T_enc, suffix, T);
        return false;
    }
    if (kv.k == nullptr || kv.v == nullptr) {
        engine_log(kLogError, "qwen3_asr decoder: kv_cache not initialized");
        return false;
    }
    if (kv.n_ctx < T) {
        engine_log(kLogError, "qwen3_asr decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", T, kv.n_ctx);
        return false;
    }
    return true;
}

void expand_taps(ggml_cgraph* graph, std::initializer_list<ggml_tensor*> taps) {
    for (ggml_tensor* tap : taps) {
        ggml_build_forward_expand(graph, tap);
        dump_mark_output(tap);
    }
}

}  // namespace

LmBlockWeights lm_block_weights(const DecoderLayerWeights& w) {
    LmBlockWeights b;
    b.attn_norm = w.norm_attn_w;
    b.ffn_norm = w.norm_ffn_w;
    b.wq = w.attn_q_w;
    b.wk = w.attn_k_w;
    b.wv = w.attn_v_w;
    b.wo = w.attn_o_w;
    b.q_norm = w.attn_q_norm_w;
    b.k_norm = w.attn_k_norm_w;
    b.gate_up = w.ffn_gate_up_w;
    b.down = w.ffn_down_w;
    return b;
}

LmHparams lm_hparams(const Hparams& hp) {
    LmHparams h;
    h.n_head = hp.decoder.n_heads;
    h.n_head_kv = hp.decoder.n_kv_heads;
    h.head_dim = hp.decoder.head_dim;
    h.n_ctx_orig = hp.decoder.max_position_embeddings;
    h.rms_norm_eps = hp.decoder.rms_norm_eps;
    h.rope_theta = hp.decoder.rope_theta;
    return h;
}

DecoderGraph decoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, const LmKvCache& kv, int32_t T,
                           int32_t T_enc, int32_t prefix, int32_t suffix, bool flash, bool last_only, int32_t seq,
                           int32_t n_seq) {
    DecoderGraph g;
    if (!prefill_args_fit(ctx, kv, T, T_enc, prefix, suffix)) return g;
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kPrefillGraphNodes, false);
    if (graph == nullptr) {
        engine_log(kLogError, "qwen3_asr decoder: ggml_new_graph_custom failed");
        return g;
    }
    g.T = T;
    g.T_enc = T_enc;
    g.prefix = prefix;
    g.suffix = suffix;
    g.input_ids = typed_input(ctx, GGML_TYPE_I32, "dec.input_ids", T, 1);
    g.enc_out = typed_input(ctx, GGML_TYPE_F32, "dec.enc_out", hp.encoder.output_dim, T_enc);
    g.positions = typed_input(ctx, GGML_TYPE_I32, "dec.positions", T, 1);
    g.attn_mask = typed_input(ctx, GGML_TYPE_F16, "dec.attn_mask", T, T);
    g.token_emb = name_tensor(ggml_get_rows(ctx, w.token_embd_w, g.input_ids), "dec.token_emb");
    ggml_tensor* x = inject_audio_rows(ctx, g.token_emb, g.enc_out, prefix, suffix, "qwen3_asr decoder");
    if (x == nullptr) return g;
    g.audio_injected = name_tensor(x, "dec.audio_injected");
    const LmHparams lm = lm_hparams(hp);
    const int32_t layers = hp.decoder.n_layers;
    char name[GGML_MAX_NAME];
    for (int32_t i = 0; i < layers; ++i) {
        LmBlockOptions options;
        options.flash = flash ? 1 : 0;
        options.last_only = last_only && i == layers - 1 ? 1 : 0;
        options.seq = seq;
        options.n_seq = n_seq;
        x = block_prefill(ctx, graph, x, lm_block_weights(w.decoder[size_t(i)]), lm, kv, i, T, g.attn_mask, g.positions,
                          options);
        if (x == nullptr) return g;
        if (i == 0) g.block0 = name_tensor(x, "dec.block.0.out");
        if (i == layers - 1 && i > 0) {
            std::snprintf(name, sizeof name, "dec.block.%d.out", i);
            g.block_last = name_tensor(x, name);
        }
    }
    if (g.block_last == nullptr) g.block_last = g.block0;
    g.out_before_head = name_tensor(output_norm(ctx, x, w, hp), "dec.out_before_head");
    ggml_tensor* last = g.out_before_head;
    if (last->ne[1] > 1) {
        last =
            ggml_cont(ctx, ggml_view_2d(ctx, last, last->ne[0], 1, last->nb[1], size_t(last->ne[1] - 1) * last->nb[1]));
    }
    g.logits = name_tensor(head(ctx, last, w), "dec.logits_raw");
    ggml_set_output(g.logits);
    ggml_build_forward_expand(graph, g.logits);
    expand_taps(graph, {g.token_emb, g.audio_injected, g.block0, g.block_last, g.out_before_head});
    g.graph = graph;
    return g;
}

StepGraph step_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, const LmKvCache& kv, int32_t n_kv,
                     bool flash) {
    LmDecoderView decoder{w.token_embd_w, w.output_norm_w, {}};
    for (const DecoderLayerWeights& layer : w.decoder) decoder.blocks.push_back(lm_block_weights(layer));
    return lm_one_step_graph(ctx, decoder, lm_hparams(hp), kv, n_kv, flash, "qwen3_asr step");
}

}  // namespace auralis::qwen3_asr
