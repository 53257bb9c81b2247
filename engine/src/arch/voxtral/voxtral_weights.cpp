/*
 * Fills the Weights pointers from a ggml context, with one bind call per tensor that states its
 * name, the accepted types and the shape expected from the hyper-parameters. The encoder comes
 * first, then the projector with the embedding and output matrices, then the decoder. The calls
 * are chained with &&, so the first failure ends the binding and the tensors after it are not
 * looked up. Layer counts are checked before the block vectors are sized from them. Weights holds
 * plain pointers and frees nothing, so the context must outlive it.
 */
#include "arch/voxtral/voxtral_weights.h"

#include "runtime/tensor_binding.h"

namespace auralis::voxtral {

namespace {

// Shapes are in ggml order, fastest dimension first: {3, M, D} is a kernel of width 3 from M mel
// bins to D channels, and {D, P} holds one vector of width D for each of P positions.
bool bind_encoder_stem(Binder& bind, const Hparams& h, Weights& w) {
    const int64_t D = h.enc_d_model, M = h.enc_num_mel_bins, P = h.enc_max_source_positions;
    return bind(w.enc_conv0_w, "enc.conv.0.weight", kKernelTypes, {3, M, D}) &&
           bind(w.enc_conv0_b, "enc.conv.0.bias", kVectorTypes, {D}) &&
           bind(w.enc_conv1_w, "enc.conv.1.weight", kKernelTypes, {3, D, D}) &&
           bind(w.enc_conv1_b, "enc.conv.1.bias", kVectorTypes, {D}) &&
           bind(w.enc_pos_emb, "enc.pos_emb.weight", kVectorTypes, {D, P}) &&
           bind(w.enc_ln_post_w, "enc.ln_post.weight", kVectorTypes, {D}) &&
           bind(w.enc_ln_post_b, "enc.ln_post.bias", kVectorTypes, {D});
}

// Prefix, index and suffix make up the name, as in "enc.blocks.3.attn.q.weight". A matrix lists
// its input width first, so fc1 {D, F} widens D to F and has a bias of F, while fc2 goes back to
// D.
bool bind_encoder_block(Binder& bind, int i, const Hparams& h, EncoderLayerWeights& b) {
    const int64_t D = h.enc_d_model, F = h.enc_ffn_dim;
    const char* p = "enc.blocks.";
    return bind.formatted(b.norm_attn_w, p, i, "norm_attn.weight", kVectorTypes, {D}) &&
           bind.formatted(b.norm_attn_b, p, i, "norm_attn.bias", kVectorTypes, {D}) &&
           bind.formatted(b.attention.q_w, p, i, "attn.q.weight", kMatrixTypes, {D, D}) &&
           bind.formatted(b.attention.q_b, p, i, "attn.q.bias", kVectorTypes, {D}) &&
           bind.formatted(b.attention.k_w, p, i, "attn.k.weight", kMatrixTypes, {D, D}) &&
           bind.formatted(b.attention.v_w, p, i, "attn.v.weight", kMatrixTypes, {D, D}) &&
           bind.formatted(b.attention.v_b, p, i, "attn.v.bias", kVectorTypes, {D}) &&
           bind.formatted(b.attention.out_w, p, i, "attn.out.weight", kMatrixTypes, {D, D}) &&
           bind.formatted(b.attention.out_b, p, i, "attn.out.bias", kVectorTypes, {D}) &&
           bind.formatted(b.norm_ffn_w, p, i, "norm_ffn.weight", kVectorTypes, {D}) &&
           bind.formatted(b.norm_ffn_b, p, i, "norm_ffn.bias", kVectorTypes, {D}) &&
           bind.formatted(b.fc1_w, p, i, "ffn.fc1.weight", kMatrixTypes, {D, F}) &&
           bind.formatted(b.fc1_b, p, i, "ffn.fc1.bias", kVectorTypes, {F}) &&
           bind.formatted(b.fc2_w, p, i, "ffn.fc2.weight", kMatrixTypes, {F, D}) &&
           bind.formatted(b.fc2_b, p, i, "ffn.fc2.bias", kVectorTypes, {D});
}

bool bind_encoder(Binder& bind, const Hparams& h, Weights& w) {
    if (!bind_encoder_stem(bind, h, w) || !bind.layers_present("stt.voxtral.encoder.n_layers", h.enc_n_layers,
                                                               "enc.blocks.", ".attn.q.weight", "encoder")) {
        return false;
    }
    // Must follow the layer check above. It also discards the blocks of an earlier call.
    w.enc_blocks.assign(size_t(h.enc_n_layers), {});
    for (int i = 0; i < h.enc_n_layers; ++i) {
        if (!bind_encoder_block(bind, i, h, w.enc_blocks[size_t(i)])) return false;
    }
    return true;
}

// The projector ends at the decoder's hidden size H because its rows take the place of token
// embeddings. The output matrix is a tensor of its own, required beside the token embedding of the
// same shape.
bool bind_projector_and_heads(Binder& bind, const Hparams& h, Weights& w) {
    const int64_t H = h.dec_hidden_size, V = h.vocab_size;
    return bind(w.proj_linear_1, "proj.linear_1.weight", kMatrixTypes, {h.proj_input_dim, H}) &&
           bind(w.proj_linear_2, "proj.linear_2.weight", kMatrixTypes, {H, H}) &&
           bind(w.dec_token_embd, "dec.token_embd.weight", kMatrixTypes, {H, V}) &&
           bind(w.dec_output, "dec.output.weight", kMatrixTypes, {H, V});
}

bool bind_decoder(Binder& bind, const Hparams& h, Weights& w) {
    if (!bind.layers_present("stt.voxtral.decoder.n_layers", h.dec_n_layers, "dec.blocks.", ".attn.q.weight",
                             "decoder")) {
        return false;
    }
    // Filled by position, so the order must match the fields of LmLayerShape; several of them are
    // plain integers that could be swapped unnoticed.
    LmLayerShape shape{h.dec_hidden_size, h.dec_n_heads, h.dec_n_kv_heads, h.dec_head_dim, h.dec_intermediate_size};
    shape.qk_norm = false;
    w.dec_blocks.assign(size_t(h.dec_n_layers), {});
    for (int i = 0; i < h.dec_n_layers; ++i) {
        if (!bind_lm_layer(bind, "dec.blocks.", i, shape, w.dec_blocks[size_t(i)])) return false;
    }
    // The final norm has a weight and no bias, unlike the encoder's ln_post.
    return bind(w.dec_output_norm, "dec.output_norm.weight", kVectorTypes, {h.dec_hidden_size});
}

}  // namespace

// After a failure out may be partly filled, so the caller must not use it.
auralis_status weights(ggml_context* ctx, const Hparams& h, Weights& out) {
    if (ctx == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    Binder bind(ctx, kLogPrefix);
    const bool bound =
        bind_encoder(bind, h, out) && bind_projector_and_heads(bind, h, out) && bind_decoder(bind, h, out);
    return bound ? AURALIS_STATUS_OK : AURALIS_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace auralis::voxtral
