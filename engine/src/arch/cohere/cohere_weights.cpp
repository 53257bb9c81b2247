#include "arch/cohere/cohere_model.h"

namespace auralis::cohere {

namespace {

const DecoderTensorNames kDecoderNames{
    .layer_prefix = "dec.blocks.",
    .norm_self = "norm_self",
    .norm_cross = "norm_cross",
    .norm_ff = "norm_ff",
    .self_attn = "self_attn",
    .cross_attn = "cross_attn",
    .out = "out",
    .ff_in = "ff.dense_in",
    .ff_out = "ff.dense_out",
};

}  // namespace

auralis_status weights(ggml_context* ctx, const CohereHparams& hp, EncDecWeights& w) {
    if (ctx == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    const EncDecHparams g = geometry(hp);
    const int64_t d = hp.encoder.d_model, h = hp.dec_hidden_size;
    Binder bind(ctx, kTag);
    if (!bind_fastconformer(bind, g.encoder, w, "stt.cohere.encoder.n_layers") ||
        !bind(w.proj_weight, "enc_dec_proj.weight", kMatrixTypes, {d, h}) ||
        !bind(w.proj_bias, "enc_dec_proj.bias", kVectorTypes, {h}) ||
        !bind_token_embedding(ctx, h, 0, kTag, w.token_embedding) ||
        !bind(w.position_table, "dec.embed.pos_enc", kVectorTypes, {h, hp.dec_max_seq_len}) ||
        !bind(w.embed_norm_weight, "dec.embed.norm.weight", kVectorTypes, {h}) ||
        !bind(w.embed_norm_bias, "dec.embed.norm.bias", kVectorTypes, {h}) ||
        !bind_decoder_layers(bind, g, kDecoderNames, "stt.cohere.decoder.n_layers", w.layers) ||
        !bind(w.final_norm_weight, "dec.final_norm.weight", kVectorTypes, {h}) ||
        !bind(w.final_norm_bias, "dec.final_norm.bias", kVectorTypes, {h}) ||
        !bind(w.head_bias, "head.bias", kVectorTypes, {w.token_embedding->ne[1]})) {
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    w.head_weight = nullptr;
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::cohere
