/*
 * Connects the tensors of a model file to the weight slots the encoder-decoder graphs use, with
 * sizes taken from the hyper-parameters. The encoder is bound first, then the optional projection,
 * then the decoder from embedding to head, and the first failure ends the load.
 */
#include "arch/canary/canary_model.h"
#include "family/encdec/decoder_tensor_binding.h"

namespace auralis::canary {

namespace {

const DecoderTensorNames kDecoderNames{
    .layer_prefix = "dec.layer.",
    .norm_self = "norm1",
    .norm_cross = "norm2",
    .norm_ff = "norm3",
    .self_attn = "self_attn",
    .cross_attn = "cross_attn",
    .out = "o",
    .ff_in = "ffn.up",
    .ff_out = "ffn.down",
};

}  // namespace

auralis_status weights(ggml_context* ctx, const CanaryHparams& hp, EncDecWeights& w) {
    if (ctx == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    const EncDecHparams g = geometry(hp);
    const int64_t de = hp.encoder.d_model, dd = hp.dec_d_model, v = hp.vocab_size;
    Binder bind(ctx, kTag);
    if (!bind_fastconformer(bind, g.encoder, w, "stt.canary.encoder.n_layers")) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    // The projection maps encoder width de to decoder width dd; without the flag its tensors are
    // not asked for.
    if (hp.encoder_decoder_proj && !bind_linear_pair(bind, "enc.proj", de, dd, w.proj_weight, w.proj_bias)) {
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    // The || chain stops at the first failing group, so later groups are not tried.
    if (!bind_decoder_embedding(bind, dd, v, hp.max_position, w) ||
        !bind_decoder_layers(bind, g, kDecoderNames, "stt.canary.decoder.n_layers", w.layers) ||
        !bind_norm_pair(bind, "dec.norm", dd, w.final_norm_weight, w.final_norm_bias) ||
        !bind_linear_pair(bind, "dec.head", dd, v, w.head_weight, w.head_bias)) {
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::canary
