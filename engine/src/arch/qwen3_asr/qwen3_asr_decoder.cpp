#include "arch/qwen3_asr/qwen3_asr_decoder.h"

#include <ggml-backend.h>

#include <cstdio>
#include <tuple>
#include <utility>

#include "base/dump.h"
#include "base/log.h"
#include "blocks/causal_lm/audio_llm.h"
#include "blocks/causal_lm/audio_llm_batch.h"
#include "blocks/causal_lm/lm_blocks.h"
#include "blocks/graph.h"

namespace auralis::qwen3_asr {

namespace {

ggml_tensor* output_norm(ggml_context* ctx, ggml_tensor* x, const Weights& w, const Hparams& hp) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.decoder.rms_norm_eps), w.output_norm_w);
}

bool prefill_batched_args_fit(ggml_context* ctx, const LmKvCache& kv, int32_t T, int32_t T_enc_max, int32_t B,
                              bool flash) {
    if (ctx == nullptr || T < 1 || T_enc_max < 1 || B < 1) {
        engine_log(kLogError, "qwen3_asr prefill(batched): invalid arg (T_prompt_max=%d, T_enc_max=%d, n_batch=%d)", T,
                   T_enc_max, B);
        return false;
    }
    if (kv.k == nullptr || kv.n_seq != B) {
        engine_log(kLogError, "qwen3_asr prefill(batched): kv_cache mismatch");
        return false;
    }
    if (!flash) {
        engine_log(kLogError, "qwen3_asr prefill(batched): requires use_flash");
        return false;
    }
    if (kv.n_ctx < T) {
        engine_log(kLogError, "qwen3_asr prefill(batched): T_prompt_max=%d > n_ctx=%d", T, kv.n_ctx);
        return false;
    }
    return true;
}

bool step_batched_args_fit(ggml_context* ctx, const LmKvCache& kv, int32_t n_kv, int32_t B, bool flash) {
    if (ctx == nullptr || n_kv < 1 || B < 1) {
        engine_log(kLogError, "qwen3_asr step(batched): invalid arg (max_n_kv=%d, n_batch=%d)", n_kv, B);
        return false;
    }
    if (kv.k == nullptr) {
        engine_log(kLogError, "qwen3_asr step(batched): kv_cache not initialized");
        return false;
    }
    if (kv.n_seq != B) {
        engine_log(kLogError, "qwen3_asr step(batched): kv_cache.n_batch=%d != %d", kv.n_seq, B);
        return false;
    }
    if (kv.n_ctx < n_kv) {
        engine_log(kLogError, "qwen3_asr step(batched): max_n_kv=%d exceeds n_ctx=%d", n_kv, kv.n_ctx);
        return false;
    }
    if (!flash) {
        engine_log(kLogError, "qwen3_asr step(batched): requires use_flash");
        return false;
    }
    return true;
}

// The tied head on B rows [hidden, B]: logits [vocab, B] and their argmax.
std::pair<ggml_tensor*, ggml_tensor*> batched_head(ggml_context* ctx, ggml_tensor* rows, const Weights& w,
                                                   const Hparams& hp, const char* logits_name,
                                                   const char* argmax_name) {
    ggml_tensor* logits = name_tensor(mul_mat_f32(ctx, w.token_embd_w, output_norm(ctx, rows, w, hp)), logits_name);
    ggml_tensor* argmax = name_tensor(ggml_argmax(ctx, logits), argmax_name);
    ggml_set_output(logits);
    ggml_set_output(argmax);
    return {logits, argmax};
}

LmDecoder lm_decoder(const Weights& w, const Hparams& hp) {
    LmDecoder d;
    d.token_embd = w.token_embd_w;
    d.output_norm = w.output_norm_w;
    d.hparams = lm_hparams(hp);
    d.blocks.reserve(w.decoder.size());
    for (const DecoderLayerWeights& layer : w.decoder) d.blocks.push_back(lm_block_weights(layer));
    return d;
}

}  // namespace

LmHparams lm_hparams(const Hparams& hp) { return lm_hparams_of(hp.decoder); }

DecoderGraph decoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, const LmKvCache& kv, int32_t T,
                           int32_t T_enc, int32_t prefix, int32_t suffix, bool flash, bool last_only, int32_t seq,
                           int32_t n_seq) {
    LmPrefillRequest r;
    r.T = T;
    r.T_audio = T_enc;
    r.prefix = prefix;
    r.suffix = suffix;
    r.audio_width = hp.encoder.output_dim;
    r.flash = flash;
    r.last_only = last_only;
    r.seq = seq;
    r.n_seq = n_seq;
    r.who = "qwen3_asr decoder";
    r.audio_label = "T_enc";
    r.audio_name = "dec.enc_out";
    r.spliced_name = "dec.audio_injected";
    r.logits_name = "dec.logits_raw";
    return lm_prefill_graph(ctx, lm_decoder(w, hp), kv, r);
}

StepGraph step_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, const LmKvCache& kv, int32_t n_kv,
                     bool flash) {
    return lm_single_step_graph(ctx, lm_decoder(w, hp), kv, n_kv, flash, "qwen3_asr step");
}

PrefillBatchedGraph prefill_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, const LmKvCache& kv,
                                          int32_t T, int32_t T_enc_max, int32_t B, bool flash) {
    PrefillBatchedGraph g;
    if (!prefill_batched_args_fit(ctx, kv, T, T_enc_max, B, flash)) return g;
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kLmPrefillGraphNodes, false);
    if (graph == nullptr) {
        engine_log(kLogError, "qwen3_asr prefill(batched): ggml_new_graph_custom failed");
        return g;
    }
    g.T = T;
    g.T_enc_max = T_enc_max;
    g.B = B;
    const int64_t hidden = hp.decoder.hidden_size, rows = int64_t{T} * B;
    g.input_ids = typed_input(ctx, GGML_TYPE_I32, "prefill.input_ids", T, B);
    g.audio_dense = typed_input(ctx, GGML_TYPE_F32, "prefill.audio_dense", hidden, rows);
    g.keep_mask = typed_input(ctx, GGML_TYPE_F32, "prefill.keep_mask", 1, rows);
    g.positions = typed_input(ctx, GGML_TYPE_I32, "prefill.positions", T, 1);
    g.mask = typed_input(ctx, GGML_TYPE_F16, "prefill.mask", T, T);
    g.kv_idx = typed_input(ctx, GGML_TYPE_I64, "prefill.kv_idx", T, B);
    g.last_idx = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, B);
    ggml_set_name(g.last_idx, "prefill.last_idx");
    ggml_set_input(g.last_idx);
    ggml_tensor* embedded = ggml_get_rows(ctx, w.token_embd_w, ggml_reshape_1d(ctx, g.input_ids, rows));
    ggml_tensor* x = ggml_reshape_3d(ctx, inject_audio_dense(ctx, embedded, g.keep_mask, g.audio_dense), hidden, T, B);
    const LmHparams lm = lm_hparams(hp);
    for (int32_t i = 0; i < hp.decoder.n_layers; ++i) {
        x = block_prefill_batched(ctx, graph, x, lm_block_weights(w.decoder[size_t(i)]), lm, kv, i, T, B, g.mask,
                                  g.positions, g.kv_idx, flash);
        if (x == nullptr) {
            engine_log(kLogError, "qwen3_asr prefill(batched): block %d failed", i);
            return g;
        }
    }
    ggml_tensor* last = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, g.last_idx), hidden, B);
    std::tie(g.logits, g.argmax) = batched_head(ctx, last, w, hp, "prefill.logits", "prefill.argmax");
    ggml_build_forward_expand(graph, g.argmax);
    ggml_build_forward_expand(graph, g.logits);
    g.graph = graph;
    return g;
}

void upload_batched_prompts(const PrefillBatchedGraph& g, const BatchedPrompts& p) {
    ggml_backend_tensor_set(g.input_ids, p.ids.data(), 0, ggml_nbytes(g.input_ids));
    ggml_backend_tensor_set(g.audio_dense, p.dense.data(), 0, ggml_nbytes(g.audio_dense));
    ggml_backend_tensor_set(g.keep_mask, p.keep.data(), 0, ggml_nbytes(g.keep_mask));
    ggml_backend_tensor_set(g.positions, p.positions.data(), 0, ggml_nbytes(g.positions));
    ggml_backend_tensor_set(g.mask, p.mask.data(), 0, ggml_nbytes(g.mask));
    ggml_backend_tensor_set(g.kv_idx, p.kv_idx.data(), 0, ggml_nbytes(g.kv_idx));
    ggml_backend_tensor_set(g.last_idx, p.last_idx.data(), 0, ggml_nbytes(g.last_idx));
}

StepBatchedGraph step_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, const LmKvCache& kv,
                                    int32_t n_kv, int32_t B, bool flash) {
    StepBatchedGraph g;
    if (!step_batched_args_fit(ctx, kv, n_kv, B, flash)) return g;
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kLmStepGraphNodes, false);
    if (graph == nullptr) {
        engine_log(kLogError, "qwen3_asr step(batched): ggml_new_graph_custom failed");
        return g;
    }
    g.n_kv = n_kv;
    g.B = B;
    g.input_ids = typed_input(ctx, GGML_TYPE_I32, "step.input_ids", B, 1);
    g.position = typed_input(ctx, GGML_TYPE_I32, "step.position", B, 1);
    g.kv_idx = ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, B);
    ggml_set_name(g.kv_idx, "step.kv_idx");
    ggml_set_input(g.kv_idx);
    g.mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_kv, 1, 1, B);
    ggml_set_name(g.mask, "step.mask");
    ggml_set_input(g.mask);
    ggml_tensor* x = ggml_get_rows(ctx, w.token_embd_w, g.input_ids);
    const LmHparams lm = lm_hparams(hp);
    for (int32_t i = 0; i < hp.decoder.n_layers; ++i) {
        x = block_step_batched(ctx, graph, x, lm_block_weights(w.decoder[size_t(i)]), lm, kv, i, n_kv, B, g.mask,
                               g.position, g.kv_idx, flash);
        if (x == nullptr) {
            engine_log(kLogError, "qwen3_asr step(batched): block %d build failed", i);
            return g;
        }
    }
    std::tie(g.logits, g.argmax) = batched_head(ctx, x, w, hp, "step.logits", "step.argmax");
    ggml_build_forward_expand(graph, g.argmax);
    ggml_build_forward_expand(graph, g.logits);
    g.graph = graph;
    return g;
}

}  // namespace auralis::qwen3_asr
