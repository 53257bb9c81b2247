/*
 * Adapts this model's weights and hyperparameters to the shared causal-LM graph builders. Each of
 * the four graph functions assembles an LmDecoder through lm_decoder and passes it on with the
 * caller's cache and sizes, so single and batched graphs run over the same weights and geometry.
 * Nothing is computed here.
 */
#include "arch/funasr_nano/funasr_nano_decoder.h"

#include "blocks/causal_lm/lm_blocks.h"

namespace auralis::funasr_nano {

namespace {

// Blocks are appended in layer order, which must match the layer order of the cache. No separate
// output matrix is set, because the token embedding also serves as the head.
LmDecoder lm_decoder(const FunAsrNanoWeights& w, const FunAsrNanoHparams& hp) {
    LmDecoder d;
    d.token_embd = w.token_embd;
    d.output_norm = w.output_norm;
    d.hparams = funasr_nano_lm_hparams(hp);
    d.blocks.reserve(w.layers.size());
    for (const FunAsrNanoLayerWeights& layer : w.layers) d.blocks.push_back(lm_block_weights(layer));
    return d;
}

}  // namespace

LmHparams funasr_nano_lm_hparams(const FunAsrNanoHparams& hp) {
    LmHparams h;
    h.n_head = hp.decoder.n_heads;
    h.n_head_kv = hp.decoder.n_kv_heads;
    // Taken from the hyperparameters rather than derived as hidden_size / n_heads, so the two need
    // not agree.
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
    // T counts the audio rows too: a prefix of 10, 50 audio rows and a suffix of 5 make 65.
    r.T = T_prompt;
    r.T_audio = T_audio;
    r.prefix = prefix_len;
    r.suffix = suffix_len;
    // Audio rows take the place of token embeddings, so they must have the decoder's hidden width.
    r.audio_width = hp.decoder.hidden_size;
    r.flash = flash;
    r.last_only = last_only;
    // Allows a prompt with T_audio 0, which runs on token embeddings alone.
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

LmBatchedPrefillGraph funasr_nano_prefill_batched_graph(ggml_context* ctx, const FunAsrNanoWeights& w,
                                                        const FunAsrNanoHparams& hp, const LmKvCache& kv, int32_t T,
                                                        int32_t T_audio, int32_t n_seq, bool flash) {
    // T is the padded length common to all sequences, not the length of one prompt.
    return lm_batched_prefill_graph(ctx, lm_decoder(w, hp), kv, T, T_audio, n_seq, flash, "funasr_nano");
}

LmBatchedStepGraph funasr_nano_step_batched_graph(ggml_context* ctx, const FunAsrNanoWeights& w,
                                                  const FunAsrNanoHparams& hp, const LmKvCache& kv, int32_t n_kv,
                                                  int32_t n_seq, bool flash) {
    return lm_batched_step_graph(ctx, lm_decoder(w, hp), kv, n_kv, n_seq, flash, "funasr_nano");
}

}  // namespace auralis::funasr_nano
