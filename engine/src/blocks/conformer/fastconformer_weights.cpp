/*
 * Binds the encoder's tensors to their weight slots by name, passing for each the accepted element
 * types and the extents that follow from the config. bind_fastconformer goes through the
 * subsampling, a check of the layer count and then block after block, and the first refusal ends
 * the whole bind with false. Slots bound before a refusal keep what they were given, so the
 * weights are usable only after true. The name prefix goes in front of every tensor name, which
 * lets the same binders serve an encoder stored under another root.
 */
#include "blocks/conformer/fastconformer_weights.h"

#include <cstdint>

namespace auralis {

bool bind_pre_encode(Binder& bind, const FastConformerConfig& config, PreEncodeWeights& p,
                     const std::string& name_prefix) {
    const int64_t c = config.subsampling_channels, d = config.d_model;
    auto t = [&](ggml_tensor*& slot, const char* name, const std::vector<ggml_type>& types,
                 const std::vector<int64_t>& extents) {
        return bind(slot, (name_prefix + name).c_str(), types, extents);
    };
    // Extents are in ggml order, innermost first. The {3, 3, 1, c} kernels see one input channel
    // per filter, while the {1, 1, c, c} ones mix channels. These biases are required even when
    // use_bias is false. The output projection takes channels times remaining mel bands: 128 bands
    // and 256 channels give 16 * 256 = 4096 inputs, or 17 * 256 = 4352 for chunked-limited
    // attention.
    return t(p.conv0_weight, "enc.pre_encode.conv.0.weight", kKernelTypes, {3, 3, 1, c}) &&
           t(p.conv0_bias, "enc.pre_encode.conv.0.bias", kVectorTypes, {c}) &&
           t(p.conv2_weight, "enc.pre_encode.conv.2.weight", kKernelTypes, {3, 3, 1, c}) &&
           t(p.conv2_bias, "enc.pre_encode.conv.2.bias", kVectorTypes, {c}) &&
           t(p.conv3_weight, "enc.pre_encode.conv.3.weight", kKernelTypes, {1, 1, c, c}) &&
           t(p.conv3_bias, "enc.pre_encode.conv.3.bias", kVectorTypes, {c}) &&
           t(p.conv5_weight, "enc.pre_encode.conv.5.weight", kKernelTypes, {3, 3, 1, c}) &&
           t(p.conv5_bias, "enc.pre_encode.conv.5.bias", kVectorTypes, {c}) &&
           t(p.conv6_weight, "enc.pre_encode.conv.6.weight", kKernelTypes, {1, 1, c, c}) &&
           t(p.conv6_bias, "enc.pre_encode.conv.6.bias", kVectorTypes, {c}) &&
           t(p.out_weight, "enc.pre_encode.out.weight", kMatrixTypes, {subsampled_mels(config) * c, d}) &&
           t(p.out_bias, "enc.pre_encode.out.bias", kVectorTypes, {d});
}

bool bind_block(Binder& bind, const FastConformerConfig& config, int i, ConformerLayerWeights& b, BatchNormTensors& bn,
                const std::string& name_prefix) {
    const int64_t d = config.d_model, f = config.d_ff, k = config.conv_kernel, h = config.n_heads;
    // The width of one attention head, 128 for d = 1024 and h = 8. The guard avoids a division by
    // zero when the config has no heads.
    const int64_t dh = h < 1 ? 0 : d / h;
    const std::string p = name_prefix + "enc.blocks.";
    auto t = [&](ggml_tensor*& slot, const char* suffix, const std::vector<ggml_type>& types,
                 const std::vector<int64_t>& extents) {
        return bind.formatted(slot, p.c_str(), i, suffix, types, extents);
    };
    const auto& kF32 = kVectorTypes;
    const auto& kMatrix = kMatrixTypes;
    const auto& kKernel = kKernelTypes;
    const bool layer_norm = config.conv_norm_type == ConvNorm::kLayerNorm;
    // References to the slots, so the shared binding below writes straight into the block for
    // layer norm or into the batch-norm record otherwise. The tensor names stay "conv.bn.*" in
    // both cases.
    ggml_tensor*& conv_norm_w = layer_norm ? b.conv_norm_weight : bn.weight;
    ggml_tensor*& conv_norm_b = layer_norm ? b.conv_norm_bias : bn.bias;
    // Stops at the first tensor that fails. Matrices are {inputs, outputs}, so the feed-forward
    // pair goes d to f and back. The first pointwise convolution puts out 2 * d channels, while
    // the depthwise one after it works on d.
    bool ok =
        t(b.norm_ff1_weight, "norm_ff1.weight", kF32, {d}) && t(b.norm_ff1_bias, "norm_ff1.bias", kF32, {d}) &&
        t(b.ff1_linear1_weight, "ff1.linear1.weight", kMatrix, {d, f}) &&
        t(b.ff1_linear2_weight, "ff1.linear2.weight", kMatrix, {f, d}) &&
        t(b.norm_attn_weight, "norm_attn.weight", kF32, {d}) && t(b.norm_attn_bias, "norm_attn.bias", kF32, {d}) &&
        t(b.linear_q_weight, "attn.linear_q.weight", kMatrix, {d, d}) &&
        t(b.linear_k_weight, "attn.linear_k.weight", kMatrix, {d, d}) &&
        t(b.linear_v_weight, "attn.linear_v.weight", kMatrix, {d, d}) &&
        t(b.linear_out_weight, "attn.linear_out.weight", kMatrix, {d, d}) &&
        t(b.linear_pos_weight, "attn.linear_pos.weight", kMatrix, {d, d}) &&
        t(b.pos_bias_u, "attn.pos_bias_u", kF32, {dh, h}) && t(b.pos_bias_v, "attn.pos_bias_v", kF32, {dh, h}) &&
        t(b.norm_conv_weight, "norm_conv.weight", kF32, {d}) && t(b.norm_conv_bias, "norm_conv.bias", kF32, {d}) &&
        t(b.pointwise1_weight, "conv.pointwise1.weight", kKernel, {1, d, 2 * d}) &&
        t(b.depthwise_weight, "conv.depthwise.weight", kKernel, {k, 1, d}) &&
        t(b.pointwise2_weight, "conv.pointwise2.weight", kKernel, {1, d, d}) &&
        t(conv_norm_w, "conv.bn.weight", kF32, {d}) && t(conv_norm_b, "conv.bn.bias", kF32, {d});
    // Running statistics exist only for batch norm; a layer norm takes its mean and variance from
    // the frames themselves.
    if (ok && !layer_norm) {
        ok = t(bn.running_mean, "conv.bn.running_mean", kF32, {d}) &&
             t(bn.running_var, "conv.bn.running_var", kF32, {d});
    }
    ok = ok && t(b.norm_ff2_weight, "norm_ff2.weight", kF32, {d}) && t(b.norm_ff2_bias, "norm_ff2.bias", kF32, {d}) &&
         t(b.ff2_linear1_weight, "ff2.linear1.weight", kMatrix, {d, f}) &&
         t(b.ff2_linear2_weight, "ff2.linear2.weight", kMatrix, {f, d}) &&
         t(b.norm_out_weight, "norm_out.weight", kF32, {d}) && t(b.norm_out_bias, "norm_out.bias", kF32, {d});
    // Covers the linear and convolution layers alone. The norm biases above are required
    // regardless, and linear_pos has no bias slot to bind here.
    if (ok && config.use_bias) {
        ok = t(b.ff1_linear1_bias, "ff1.linear1.bias", kF32, {f}) &&
             t(b.ff1_linear2_bias, "ff1.linear2.bias", kF32, {d}) &&
             t(b.linear_q_bias, "attn.linear_q.bias", kF32, {d}) &&
             t(b.linear_k_bias, "attn.linear_k.bias", kF32, {d}) &&
             t(b.linear_v_bias, "attn.linear_v.bias", kF32, {d}) &&
             t(b.linear_out_bias, "attn.linear_out.bias", kF32, {d}) &&
             t(b.pointwise1_bias, "conv.pointwise1.bias", kF32, {2 * d}) &&
             t(b.depthwise_bias, "conv.depthwise.bias", kF32, {d}) &&
             t(b.pointwise2_bias, "conv.pointwise2.bias", kF32, {d}) &&
             t(b.ff2_linear1_bias, "ff2.linear1.bias", kF32, {f}) &&
             t(b.ff2_linear2_bias, "ff2.linear2.bias", kF32, {d});
    }
    return ok;
}

bool bind_fastconformer(Binder& bind, const FastConformerConfig& config, FastConformerWeights& w,
                        const char* layers_key, const std::string& name_prefix) {
    if (!bind_pre_encode(bind, config, w.pre_encode, name_prefix)) return false;
    const std::string blocks = name_prefix + "enc.blocks.";
    // Checked before the vectors are sized, so a refused layer count leaves the block lists as
    // they were.
    if (!bind.layers_present(layers_key, config.n_layers, blocks.c_str(), ".norm_ff1.weight", "encoder")) return false;
    // A negative count converted directly to size_t would become an enormous size, so it is taken
    // as zero layers.
    const size_t layers = config.n_layers > 0 ? static_cast<size_t>(config.n_layers) : 0;
    // Both lists are sized in full before binding, since growing them later would move the slots.
    // Assigning also clears the pointers of an earlier bind. batch_norms has an entry per block
    // even with layer norm, where bind_block leaves it empty.
    w.blocks.assign(layers, ConformerLayerWeights{});
    w.batch_norms.assign(layers, BatchNormTensors{});
    for (size_t i = 0; i < layers; ++i) {
        if (!bind_block(bind, config, static_cast<int>(i), w.blocks[i], w.batch_norms[i], name_prefix)) return false;
    }
    return true;
}

}  // namespace auralis
