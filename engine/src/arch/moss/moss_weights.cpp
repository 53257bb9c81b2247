/*
 * Looks up the tensors that MossWeights names, asks for each with a shape worked out from the
 * hyperparameters, and stores the pointers in the struct. moss_weights makes one Binder over the
 * ggml context and hands it to the encoder, adaptor and decoder steps in that order. A step
 * returns false at its first failure and the short-circuit operators stop there, so the struct may
 * be left partly filled when the load error is returned. Shapes are in ggml order, innermost
 * dimension first.
 */
#include "arch/moss/moss_weights.h"

#include "runtime/tensor_binding.h"

namespace auralis::moss {

namespace {

bool bind_encoder_block(Binder& bind, int i, const MossHparams& h, PreNormEncoderBlockWeights& b) {
    const int64_t D = h.enc_d_model, F = h.enc_ffn_dim;
    const char* p = "enc.blocks.";
    AttentionProjections& a = b.attention;
    // Queries, values and the output projection carry a bias but keys do not, so no attn.k.bias is
    // bound. The first feed-forward matrix widens D to F and the second brings it back, hence the
    // swapped shapes.
    return bind.formatted(b.norm_attn_w, p, i, "norm_attn.weight", kVectorTypes, {D}) &&
           bind.formatted(b.norm_attn_b, p, i, "norm_attn.bias", kVectorTypes, {D}) &&
           bind.formatted(a.q_w, p, i, "attn.q.weight", kMatrixTypes, {D, D}) &&
           bind.formatted(a.k_w, p, i, "attn.k.weight", kMatrixTypes, {D, D}) &&
           bind.formatted(a.v_w, p, i, "attn.v.weight", kMatrixTypes, {D, D}) &&
           bind.formatted(a.out_w, p, i, "attn.out.weight", kMatrixTypes, {D, D}) &&
           bind.formatted(a.q_b, p, i, "attn.q.bias", kVectorTypes, {D}) &&
           bind.formatted(a.v_b, p, i, "attn.v.bias", kVectorTypes, {D}) &&
           bind.formatted(a.out_b, p, i, "attn.out.bias", kVectorTypes, {D}) &&
           bind.formatted(b.norm_ffn_w, p, i, "norm_ffn.weight", kVectorTypes, {D}) &&
           bind.formatted(b.norm_ffn_b, p, i, "norm_ffn.bias", kVectorTypes, {D}) &&
           bind.formatted(b.fc1_w, p, i, "ffn.fc1.weight", kMatrixTypes, {D, F}) &&
           bind.formatted(b.fc1_b, p, i, "ffn.fc1.bias", kVectorTypes, {F}) &&
           bind.formatted(b.fc2_w, p, i, "ffn.fc2.weight", kMatrixTypes, {F, D}) &&
           bind.formatted(b.fc2_b, p, i, "ffn.fc2.bias", kVectorTypes, {D});
}

bool bind_encoder(Binder& bind, const MossHparams& h, MossWeights& w) {
    const int64_t D = h.enc_d_model, M = h.enc_num_mel_bins, P = h.enc_max_source_positions;
    // The first convolution takes the M mel bins to D channels and the second keeps D; both
    // kernels are 3 wide.
    if (!bind(w.conv0_w, "enc.conv.0.weight", kKernelTypes, {3, M, D}) ||
        !bind(w.conv0_b, "enc.conv.0.bias", kVectorTypes, {D}) ||
        !bind(w.conv1_w, "enc.conv.1.weight", kKernelTypes, {3, D, D}) ||
        !bind(w.conv1_b, "enc.conv.1.bias", kVectorTypes, {D}) ||
        !bind(w.pos_emb, "enc.pos_emb.weight", kVectorTypes, {D, P}) ||
        !bind(w.final_norm_w, "enc.final_norm.weight", kVectorTypes, {D}) ||
        !bind(w.final_norm_b, "enc.final_norm.bias", kVectorTypes, {D})) {
        return false;
    }
    if (!bind.layers_present("stt.moss.encoder.n_layers", h.enc_n_layers, "enc.blocks.", ".norm_attn.weight",
                             "encoder")) {
        return false;
    }
    // Reached only when the layer check has passed. The vector gets its full size before the loop
    // because each block is bound straight into its own element.
    w.encoder.resize(size_t(h.enc_n_layers));
    for (int i = 0; i < h.enc_n_layers; ++i) {
        if (!bind_encoder_block(bind, i, h, w.encoder[size_t(i)])) return false;
    }
    return true;
}

bool bind_adaptor(Binder& bind, const MossHparams& h, MossWeights& w) {
    // The first matrix maps the input width A to the decoder width H, so what leaves the adaptor
    // is as wide as a token embedding.
    const int64_t A = h.adaptor_input_dim, H = h.dec_hidden;
    return bind(w.adaptor_fc1_w, "adaptor.fc1.weight", kMatrixTypes, {A, H}) &&
           bind(w.adaptor_fc1_b, "adaptor.fc1.bias", kVectorTypes, {H}) &&
           bind(w.adaptor_fc2_w, "adaptor.fc2.weight", kMatrixTypes, {H, H}) &&
           bind(w.adaptor_fc2_b, "adaptor.fc2.bias", kVectorTypes, {H}) &&
           bind(w.adaptor_norm_w, "adaptor.norm_out.weight", kVectorTypes, {H}) &&
           bind(w.adaptor_norm_b, "adaptor.norm_out.bias", kVectorTypes, {H});
}

bool bind_decoder(Binder& bind, const MossHparams& h, MossWeights& w) {
    if (!bind_lm_token_embedding(bind, "dec.token_embd.weight", h.dec_hidden, h.vocab_size, w.token_embd)) {
        return false;
    }
    if (!bind.layers_present("stt.moss.decoder.n_layers", h.dec_n_layers, "dec.blocks.", ".norm_attn.weight",
                             "decoder")) {
        return false;
    }
    // One shape serves all decoder layers. The initialisers go by position, so their order has to
    // follow the fields of LmLayerShape.
    const LmLayerShape shape{h.dec_hidden, h.dec_n_heads, h.dec_n_kv_heads, h.dec_head_dim, h.dec_intermediate};
    w.decoder.resize(size_t(h.dec_n_layers));
    for (int i = 0; i < h.dec_n_layers; ++i) {
        if (!bind_lm_layer(bind, "dec.blocks.", i, shape, w.decoder[size_t(i)])) return false;
    }
    return bind(w.output_norm, "dec.output_norm.weight", kVectorTypes, {h.dec_hidden});
}

}  // namespace

auralis_status moss_weights(ggml_context* ctx, const MossHparams& h, MossWeights& w) {
    Binder bind(ctx, kLogPrefix);
    if (!bind_encoder(bind, h, w) || !bind_adaptor(bind, h, w) || !bind_decoder(bind, h, w)) {
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::moss
