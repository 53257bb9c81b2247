/*
 * Fills the weight catalogue by looking up each tensor by name and checking its type and extents
 * against the hyperparameters. One Binder serves the whole load: front end and subsampling first,
 * then the block count, the blocks in order, and the output norm with the CTC head. The first
 * failed lookup ends the load, and what was bound until then stays in the output structures, so
 * they are usable only after an OK status.
 */
#include "arch/medasr/medasr_weights.h"

#include <string>

#include "runtime/tensor_binding.h"

namespace auralis::medasr {

namespace {

// Binds one block under its own name prefix; block 3 looks for names such as
// "enc.blocks.3.attn_q.weight". The raw batch-norm statistics go to `bn` instead of `b`, which
// keeps them out of the catalogue. The && chain stops at the first tensor that fails.
bool bind_block(Binder& bind, const MedAsrHparams& hp, int block, MedAsrBlockWeights& b, BatchNormTensors& bn) {
    const int64_t h = hp.hidden, inner = hp.intermediate;
    const std::string prefix = "enc.blocks." + std::to_string(block) + ".";
    auto at = [&](ggml_tensor*& slot, const char* suffix, const std::vector<ggml_type>& types,
                  const std::vector<int64_t>& extents) {
        return bind(slot, (prefix + suffix).c_str(), types, extents);
    };
    // Extents are in ggml order, innermost first: a matrix is {inputs, outputs} and a kernel
    // {width, inputs, outputs}. With h = 512, conv_pointwise1 is {1, 512, 1024}. The depthwise
    // kernel has 1 in the middle because each channel is filtered on its own.
    return at(b.norm_ff1, "norm_ff1.weight", kVectorTypes, {h}) &&
           at(b.ff1_up, "ff1_up.weight", kMatrixTypes, {h, inner}) &&
           at(b.ff1_down, "ff1_down.weight", kMatrixTypes, {inner, h}) &&
           at(b.norm_attn, "norm_attn.weight", kVectorTypes, {h}) &&
           at(b.attn_q, "attn_q.weight", kMatrixTypes, {h, h}) && at(b.attn_k, "attn_k.weight", kMatrixTypes, {h, h}) &&
           at(b.attn_v, "attn_v.weight", kMatrixTypes, {h, h}) && at(b.attn_o, "attn_o.weight", kMatrixTypes, {h, h}) &&
           at(b.norm_conv, "norm_conv.weight", kVectorTypes, {h}) &&
           at(b.conv_pointwise1, "conv_pointwise1.weight", kKernelTypes, {1, h, 2 * h}) &&
           at(b.conv_depthwise, "conv_depthwise.weight", kKernelTypes, {hp.conv_kernel, 1, h}) &&
           at(b.conv_pointwise2, "conv_pointwise2.weight", kKernelTypes, {1, h, h}) &&
           at(bn.weight, "conv_bn.weight", kVectorTypes, {h}) && at(bn.bias, "conv_bn.bias", kVectorTypes, {h}) &&
           at(bn.running_mean, "conv_bn.running_mean", kVectorTypes, {h}) &&
           at(bn.running_var, "conv_bn.running_var", kVectorTypes, {h}) &&
           at(b.norm_ff2, "norm_ff2.weight", kVectorTypes, {h}) &&
           at(b.ff2_up, "ff2_up.weight", kMatrixTypes, {h, inner}) &&
           at(b.ff2_down, "ff2_down.weight", kMatrixTypes, {inner, h}) &&
           at(b.norm_post, "norm_post.weight", kVectorTypes, {h});
}

bool bind_front(Binder& bind, const MedAsrHparams& hp, MedAsrWeights& w) {
    const int64_t h = hp.hidden, k = hp.sub_kernel, channels = hp.sub_channels;
    // A transform of n_fft real samples has n_fft / 2 + 1 frequency bins, so n_fft = 512 needs a
    // filterbank 257 bins long.
    return bind(w.mel_filterbank, "frontend.mel_filterbank", kVectorTypes, {hp.num_mels, hp.n_fft / 2 + 1}) &&
           bind(w.window, "frontend.window", kVectorTypes, {hp.win_length}) &&
           bind(w.dense_0_weight, "enc.subsampling.dense_0.weight", kMatrixTypes, {hp.num_mel_bins, h}) &&
           bind(w.dense_0_bias, "enc.subsampling.dense_0.bias", kVectorTypes, {h}) &&
           bind(w.conv_0_weight, "enc.subsampling.conv_0.weight", kKernelTypes, {k, h, h}) &&
           bind(w.conv_0_bias, "enc.subsampling.conv_0.bias", kVectorTypes, {h}) &&
           bind(w.conv_1_weight, "enc.subsampling.conv_1.weight", kKernelTypes, {k, h, channels}) &&
           bind(w.conv_1_bias, "enc.subsampling.conv_1.bias", kVectorTypes, {channels}) &&
           bind(w.dense_1_weight, "enc.subsampling.dense_1.weight", kMatrixTypes, {channels, h}) &&
           bind(w.dense_1_bias, "enc.subsampling.dense_1.bias", kVectorTypes, {h});
}

}  // namespace

auralis_status medasr_weights(ggml_context* ctx, const MedAsrHparams& hp, MedAsrWeights& w,
                              std::vector<BatchNormTensors>& batch_norms) {
    if (ctx == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    Binder bind(ctx, kMedAsrLogPrefix);
    // The layer count comes from metadata, so it is compared with the tensors present before it
    // decides the size of two vectors.
    if (!bind_front(bind, hp, w) ||
        !bind.layers_present("stt.medasr.encoder.n_layers", hp.n_layers, "enc.blocks.", ".attn_q.weight", "encoder")) {
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    // Both lists get their full size before the loop, so the references passed to bind_block stay
    // valid and entry i of each belongs to the same block.
    w.blocks.assign(size_t(hp.n_layers), MedAsrBlockWeights{});
    batch_norms.assign(size_t(hp.n_layers), BatchNormTensors{});
    for (int32_t i = 0; i < hp.n_layers; ++i) {
        if (!bind_block(bind, hp, i, w.blocks[size_t(i)], batch_norms[size_t(i)])) {
            return AURALIS_STATUS_GGUF_LOAD_ERROR;
        }
    }
    const int64_t h = hp.hidden, classes = hp.vocab_size;
    // The CTC projection is bound as a convolution kernel of width 1, which maps h channels to one
    // score per vocabulary entry at each frame.
    const bool head = bind(w.out_norm, "enc.out_norm.weight", kVectorTypes, {h}) &&
                      bind(w.ctc_weight, "ctc.proj.weight", kKernelTypes, {1, h, classes}) &&
                      bind(w.ctc_bias, "ctc.proj.bias", kVectorTypes, {classes});
    return head ? AURALIS_STATUS_OK : AURALIS_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace auralis::medasr
