#include "arch/moonshine/moonshine_weights.h"

#include "runtime/tensor_binding.h"

namespace auralis {

namespace {

bool bind_stem(Binder& bind, const MoonshineHparams& hp, MoonshineWeights& w) {
    const int64_t c0 = hp.conv_channels[0], c1 = hp.conv_channels[1], c2 = hp.conv_channels[2];
    const int64_t k0 = hp.conv_kernel_sizes[0], k1 = hp.conv_kernel_sizes[1], k2 = hp.conv_kernel_sizes[2];
    const int64_t d = hp.enc_d_model;
    return bind(w.conv0_w, "enc.conv.0.weight", kKernelTypes, {k0, 1, c0}) &&
           bind(w.conv1_w, "enc.conv.1.weight", kKernelTypes, {k1, c0, c1}) &&
           bind(w.conv1_b, "enc.conv.1.bias", kVectorTypes, {c1}) &&
           bind(w.conv2_w, "enc.conv.2.weight", kKernelTypes, {k2, c1, c2}) &&
           bind(w.conv2_b, "enc.conv.2.bias", kVectorTypes, {c2}) &&
           bind(w.conv_norm_w, "enc.conv.norm.weight", kVectorTypes, {d}) &&
           bind(w.conv_norm_b, "enc.conv.norm.bias", kVectorTypes, {d}) &&
           bind(w.enc_final_norm_w, "enc.final_norm.weight", kVectorTypes, {d});
}

bool bind_encoder_block(Binder& bind, int layer, const MoonshineHparams& hp, MoonshineEncoderBlock& b) {
    const int64_t d = hp.enc_d_model, f = hp.enc_ffn_dim;
    const char* p = "enc.blocks.";
    return bind.formatted(b.norm_attn_w, p, layer, "norm_attn.weight", kVectorTypes, {d}) &&
           bind.formatted(b.attn_q_w, p, layer, "attn.q.weight", kMatrixTypes, {d, d}) &&
           bind.formatted(b.attn_k_w, p, layer, "attn.k.weight", kMatrixTypes, {d, d}) &&
           bind.formatted(b.attn_v_w, p, layer, "attn.v.weight", kMatrixTypes, {d, d}) &&
           bind.formatted(b.attn_out_w, p, layer, "attn.out.weight", kMatrixTypes, {d, d}) &&
           bind.formatted(b.norm_ffn_w, p, layer, "norm_ffn.weight", kVectorTypes, {d}) &&
           bind.formatted(b.ffn_fc1_w, p, layer, "ffn.fc1.weight", kMatrixTypes, {d, f}) &&
           bind.formatted(b.ffn_fc1_b, p, layer, "ffn.fc1.bias", kVectorTypes, {f}) &&
           bind.formatted(b.ffn_fc2_w, p, layer, "ffn.fc2.weight", kMatrixTypes, {f, d}) &&
           bind.formatted(b.ffn_fc2_b, p, layer, "ffn.fc2.bias", kVectorTypes, {d});
}

bool bind_decoder_block(Binder& bind, int layer, const MoonshineHparams& hp, MoonshineDecoderBlock& b) {
    const int64_t d = hp.dec_d_model, f = hp.dec_ffn_dim;
    const char* p = "dec.blocks.";
    return bind.formatted(b.norm_self_w, p, layer, "norm_self.weight", kVectorTypes, {d}) &&
           bind.formatted(b.self_q_w, p, layer, "self_attn.q.weight", kMatrixTypes, {d, d}) &&
           bind.formatted(b.self_k_w, p, layer, "self_attn.k.weight", kMatrixTypes, {d, d}) &&
           bind.formatted(b.self_v_w, p, layer, "self_attn.v.weight", kMatrixTypes, {d, d}) &&
           bind.formatted(b.self_out_w, p, layer, "self_attn.out.weight", kMatrixTypes, {d, d}) &&
           bind.formatted(b.norm_cross_w, p, layer, "norm_cross.weight", kVectorTypes, {d}) &&
           bind.formatted(b.cross_q_w, p, layer, "cross_attn.q.weight", kMatrixTypes, {d, d}) &&
           bind.formatted(b.cross_k_w, p, layer, "cross_attn.k.weight", kMatrixTypes, {d, d}) &&
           bind.formatted(b.cross_v_w, p, layer, "cross_attn.v.weight", kMatrixTypes, {d, d}) &&
           bind.formatted(b.cross_out_w, p, layer, "cross_attn.out.weight", kMatrixTypes, {d, d}) &&
           bind.formatted(b.norm_ffn_w, p, layer, "norm_ffn.weight", kVectorTypes, {d}) &&
           bind.formatted(b.ffn_fc1_w, p, layer, "ffn.fc1.weight", kMatrixTypes, {d, 2 * f}) &&
           bind.formatted(b.ffn_fc1_b, p, layer, "ffn.fc1.bias", kVectorTypes, {2 * f}) &&
           bind.formatted(b.ffn_fc2_w, p, layer, "ffn.fc2.weight", kMatrixTypes, {f, d}) &&
           bind.formatted(b.ffn_fc2_b, p, layer, "ffn.fc2.bias", kVectorTypes, {d});
}

}  // namespace

auralis_status moonshine_weights(ggml_context* ctx, const MoonshineHparams& hp, MoonshineWeights& w) {
    if (ctx == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    Binder bind(ctx, kMoonshineLogPrefix);
    if (!bind_stem(bind, hp, w)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (!bind.layers_present("stt.moonshine.encoder.n_layers", hp.enc_n_layers, "enc.blocks.", ".norm_attn.weight",
                             "encoder")) {
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    w.enc_blocks.assign(size_t(hp.enc_n_layers), {});
    for (int i = 0; i < hp.enc_n_layers; ++i) {
        if (!bind_encoder_block(bind, i, hp, w.enc_blocks[size_t(i)])) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    const int64_t d = hp.dec_d_model;
    if (!bind(w.token_embd, "dec.token_embd.weight", kMatrixTypes, {d, hp.dec_vocab_size}) ||
        !bind(w.dec_final_norm_w, "dec.final_norm.weight", kVectorTypes, {d})) {
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    if (!bind.layers_present("stt.moonshine.decoder.n_layers", hp.dec_n_layers, "dec.blocks.", ".norm_self.weight",
                             "decoder")) {
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    w.dec_blocks.assign(size_t(hp.dec_n_layers), {});
    for (int i = 0; i < hp.dec_n_layers; ++i) {
        if (!bind_decoder_block(bind, i, hp, w.dec_blocks[size_t(i)])) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
