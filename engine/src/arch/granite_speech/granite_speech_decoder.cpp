/*
 * Describes Granite's decoder in the terms of the shared causal-LM graphs and asks those for the
 * four graphs a run needs: prefill and step, for one clip or for a batch. Each builder goes
 * through granite_lm_decoder, so the weights and multipliers are mapped in one place and prefill
 * and steps cannot drift apart. The functions only build graphs; allocating, filling and computing
 * them is left to the caller, who also supplies the cache that the graphs work on.
 */
#include "arch/granite_speech/granite_speech_decoder.h"

#include "family/audio_llm/audio_llm.h"

namespace auralis::granite {

namespace {

LmHparams lm_hparams(const DecoderHparams& d) {
    LmHparams h = lm_hparams_of(d);
    // These two are applied inside the blocks, whereas the embedding and logits scales act outside
    // them and are set on the LmDecoder itself.
    h.attention_scale = d.attention_multiplier;
    h.residual_scale = d.residual_multiplier;
    return h;
}

LmBlockWeights lm_block(const GraniteDecoderBlockWeights& b) {
    LmBlockWeights w;
    w.attn_norm = b.norm_attn_weight;
    w.ffn_norm = b.norm_ffn_weight;
    w.wq = b.attn_q_weight;
    w.wk = b.attn_k_weight;
    w.wv = b.attn_v_weight;
    w.wo = b.attn_o_weight;
    w.gate_up = b.ffn_gate_up_weight;
    w.down = b.ffn_down_weight;
    return w;
}

}  // namespace

LmDecoder granite_lm_decoder(const GraniteWeights& w, const GraniteHparams& hp) {
    LmDecoder d;
    d.token_embd = w.token_embd;
    d.output_norm = w.output_norm;
    d.output = w.output;
    d.hparams = lm_hparams(hp.decoder);
    d.blocks.reserve(w.decoder_blocks.size());
    for (const GraniteDecoderBlockWeights& block : w.decoder_blocks) d.blocks.push_back(lm_block(block));
    d.embedding_scale = hp.decoder.embedding_multiplier;
    // The configuration gives a divisor but the shared graph takes a factor, so a value of 8
    // becomes 0.125. Zero or a negative value falls back to 1, which leaves the logits unscaled
    // and avoids a division by zero.
    d.logits_scale = hp.decoder.logits_scaling > 0.0f ? 1.0f / hp.decoder.logits_scaling : 1.0f;
    return d;
}

LmPrefillGraph granite_decoder_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHparams& hp,
                                     const LmKvCache& kv, int32_t T, int32_t n_audio, int32_t prefix_len,
                                     int32_t suffix_len, bool flash) {
    LmPrefillRequest r;
    r.T = T;
    r.T_audio = n_audio;
    r.prefix = prefix_len;
    r.suffix = suffix_len;
    // The audio rows take the place of token embeddings, so they must have the decoder's hidden
    // width.
    r.audio_width = hp.decoder.hidden_size;
    r.flash = flash;
    // Greedy decoding needs just the logits after the final prompt token, so the output head is
    // not run over the other positions.
    r.last_only = true;
    r.who = "granite decoder";
    r.audio_label = "n_audio";
    r.audio_name = "dec.audio_features";
    r.spliced_name = "dec.audio_injected";
    r.logits_name = "dec.logits_raw";
    return lm_prefill_graph(ctx, granite_lm_decoder(w, hp), kv, r);
}

LmSingleStepGraph granite_step_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHparams& hp,
                                     const LmKvCache& kv, int32_t n_kv, bool flash) {
    return lm_single_step_graph(ctx, granite_lm_decoder(w, hp), kv, n_kv, flash, "granite step");
}

LmBatchedPrefillGraph granite_prefill_batched_graph(ggml_context* ctx, const GraniteWeights& w,
                                                    const GraniteHparams& hp, const LmKvCache& kv, int32_t T,
                                                    int32_t n_audio_max, int32_t S, bool flash) {
    return lm_batched_prefill_graph(ctx, granite_lm_decoder(w, hp), kv, T, n_audio_max, S, flash, kLogPrefix);
}

LmBatchedStepGraph granite_step_batched_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHparams& hp,
                                              const LmKvCache& kv, int32_t n_kv, int32_t S, bool flash) {
    return lm_batched_step_graph(ctx, granite_lm_decoder(w, hp), kv, n_kv, S, flash, kLogPrefix);
}

}  // namespace auralis::granite
