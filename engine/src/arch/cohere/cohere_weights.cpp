/*
 * Binds the encoder, the projection, the decoder and the output bias of a Cohere file into the
 * family's weight record. The name table maps the family's generic decoder parts to this file's
 * tensor names, and the shapes come from the same geometry the graphs use.
 */
#include "arch/cohere/cohere_model.h"
#include "family/encdec/decoder_tensor_binding.h"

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
    // The order matters at the end of this chain: the head bias takes its length from the row
    // count of the token embedding, which an earlier link has bound.
    if (!bind_fastconformer(bind, g.encoder, w, "stt.cohere.encoder.n_layers") ||
        !bind_linear_pair(bind, "enc_dec_proj", d, h, w.proj_weight, w.proj_bias) ||
        !bind_decoder_embedding(bind, h, 0, hp.dec_max_seq_len, w) ||
        !bind_decoder_layers(bind, g, kDecoderNames, "stt.cohere.decoder.n_layers", w.layers) ||
        !bind_norm_pair(bind, "dec.final_norm", h, w.final_norm_weight, w.final_norm_bias) ||
        !bind(w.head_bias, "head.bias", kVectorTypes, {w.token_embedding->ne[1]})) {
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    // No separate head matrix exists, because the output head is the token embedding; the null
    // pointer records that.
    w.head_weight = nullptr;
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::cohere
