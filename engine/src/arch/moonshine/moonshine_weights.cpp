/*
 * Looks up a model's tensors by name in a ggml context, checks each one's element type and shape
 * against the hyper-parameters, and stores the pointers in MoonshineWeights. The encoder side is
 * bound first, then the token embedding and last norm of the decoder, then its blocks. The first
 * failure ends the work and leaves the struct partly filled, so it is usable only after an OK
 * status.
 */
#include "arch/moonshine/moonshine_weights.h"

#include "family/moonshine/moonshine_block_weights.h"
#include "runtime/tensor_binding.h"

namespace auralis {

namespace {

// Shapes follow ggml's order, fastest-varying dimension first: kernel width, input channels,
// output channels. Each convolution's input count is the previous one's output count, and the
// first reads a single channel. The && chain stops at the first tensor that fails.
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

}  // namespace

auralis_status moonshine_weights(ggml_context* ctx, const MoonshineHparams& hp, MoonshineWeights& w) {
    if (ctx == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    Binder bind(ctx, kMoonshineLogPrefix);
    if (!bind_stem(bind, hp, w)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    // Checked before the count sizes the block vector and drives the loop below.
    if (!bind.layers_present("stt.moonshine.encoder.n_layers", hp.enc_n_layers, "enc.blocks.", ".norm_attn.weight",
                             "encoder")) {
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    // assign, not resize, so that blocks bound by an earlier call are replaced by empty ones.
    w.enc_blocks.assign(size_t(hp.enc_n_layers), {});
    for (int i = 0; i < hp.enc_n_layers; ++i) {
        if (!bind_moonshine_encoder_block(bind, i, hp.enc_d_model, hp.enc_d_model, hp.enc_ffn_dim,
                                          w.enc_blocks[size_t(i)]))
            return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    const int64_t d = hp.dec_d_model;
    // One row of d values per token id.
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
        if (!bind_moonshine_decoder_block(bind, i, hp.dec_d_model, hp.dec_ffn_dim, w.dec_blocks[size_t(i)]))
            return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
