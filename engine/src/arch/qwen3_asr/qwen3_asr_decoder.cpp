#include "arch/qwen3_asr/qwen3_asr_decoder.h"

namespace auralis::qwen3_asr {

namespace {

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

}  // namespace auralis::qwen3_asr
