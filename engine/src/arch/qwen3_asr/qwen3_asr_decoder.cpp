/*
 * Binds this model's weights and geometry to the shared causal-LM graph builders. Each of the four
 * graph functions gathers the weights into an LmDecoder and passes it on with the caller's cache
 * and lengths. The single-clip functions forward their arguments unchecked, while the batched ones
 * test them first and return an empty record on a mismatch. Nothing is allocated on a backend or
 * computed here, so a caller must check the returned record before using it.
 */
#include "arch/qwen3_asr/qwen3_asr_decoder.h"

#include <cstdio>

#include "base/dump.h"
#include "base/log.h"
#include "blocks/causal_lm/lm_blocks.h"
#include "blocks/graph.h"
#include "family/audio_llm/audio_llm.h"
#include "family/audio_llm/audio_llm_batch.h"

namespace auralis::qwen3_asr {

namespace {

// Stops at the first mismatch and logs that one alone. The context and the sizes are tested before
// the cache fields are compared with them.
bool prefill_batched_args_fit(ggml_context* ctx, const LmKvCache& kv, int32_t T, int32_t T_enc_max, int32_t B,
                              bool flash) {
    if (ctx == nullptr || T < 1 || T_enc_max < 1 || B < 1) {
        engine_log(kLogError, "qwen3_asr prefill(batched): invalid arg (T_prompt_max=%d, T_enc_max=%d, n_batch=%d)", T,
                   T_enc_max, B);
        return false;
    }
    // The cache must have been made for exactly B sequences; a larger one is refused too.
    if (kv.k == nullptr || kv.n_seq != B) {
        engine_log(kLogError, "qwen3_asr prefill(batched): kv_cache mismatch");
        return false;
    }
    if (!flash) {
        engine_log(kLogError, "qwen3_asr prefill(batched): requires use_flash");
        return false;
    }
    // T is the padded length, so the longest prompt of the batch decides. With n_ctx = 512, T =
    // 512 passes and 513 is refused.
    if (kv.n_ctx < T) {
        engine_log(kLogError, "qwen3_asr prefill(batched): T_prompt_max=%d > n_ctx=%d", T, kv.n_ctx);
        return false;
    }
    return true;
}

// The same rules as for the batched prefill, with n_kv, the cache rows a step attends to, in place
// of the prompt length. A missing cache and a wrong sequence count get separate lines here.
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
    // n_kv may equal n_ctx, which lets a step attend to the whole cache.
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

// Rebuilt for each graph. The blocks are appended in the order of w.decoder, which is the order
// the layers have in the record.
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
    // The width of the encoder's projected output, so the rows read back from the encoder graph
    // fit this input without conversion.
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

LmBatchedPrefillGraph prefill_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, const LmKvCache& kv,
                                            int32_t T, int32_t T_enc_max, int32_t B, bool flash) {
    // An empty record has no graph, which is how the caller learns of the refusal; the reason has
    // already been logged.
    if (!prefill_batched_args_fit(ctx, kv, T, T_enc_max, B, flash)) return {};
    return lm_batched_prefill_graph(ctx, lm_decoder(w, hp), kv, T, T_enc_max, B, flash, "qwen3_asr");
}

LmBatchedStepGraph step_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& hp, const LmKvCache& kv,
                                      int32_t n_kv, int32_t B, bool flash) {
    // Checked before the weights are gathered, as in the batched prefill.
    if (!step_batched_args_fit(ctx, kv, n_kv, B, flash)) return {};
    return lm_batched_step_graph(ctx, lm_decoder(w, hp), kv, n_kv, B, flash, "qwen3_asr");
}

}  // namespace auralis::qwen3_asr
