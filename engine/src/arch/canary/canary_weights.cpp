#include "arch/canary/canary_model.h"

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
    if (hp.encoder_decoder_proj && (!bind(w.proj_weight, "enc.proj.weight", kMatrixTypes, {de, dd}) ||
                                    !bind(w.proj_bias, "enc.proj.bias", kVectorTypes, {dd}))) {
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    if (!bind_token_embedding(ctx, dd, v, kTag, w.token_embedding) ||
        !bind(w.position_table, "dec.embed.pos_enc", kVectorTypes, {dd, hp.max_position}) ||
        !bind(w.embed_norm_weight, "dec.embed.norm.weight", kVectorTypes, {dd}) ||
        !bind(w.embed_norm_bias, "dec.embed.norm.bias", kVectorTypes, {dd}) ||
        !bind_decoder_layers(bind, g, kDecoderNames, "stt.canary.decoder.n_layers", w.layers) ||
        !bind(w.final_norm_weight, "dec.norm.weight", kVectorTypes, {dd}) ||
        !bind(w.final_norm_bias, "dec.norm.bias", kVectorTypes, {dd}) ||
        !bind(w.head_weight, "dec.head.weight", kMatrixTypes, {dd, v}) ||
        !bind(w.head_bias, "dec.head.bias", kVectorTypes, {v})) {
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::canary
