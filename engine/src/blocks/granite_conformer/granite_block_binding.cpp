/*
 * Binds the stored tensors of every encoder block to their handles, checking name, type and
 * extents. For each block, slots_of lists the destinations with their expected shapes, and
 * bind_block pairs that list by position with the architecture's suffixes. The layer count is
 * checked first, then blocks are bound in order until one fails. The folded bn_scale and bn_shift
 * are not bound here and stay null.
 */
#include "blocks/granite_conformer/granite_block_binding.h"

#include <string>

namespace auralis {

namespace {

// One expected tensor: the address of the handle to fill, the types it may have, and its extents
// innermost first.
struct Slot {
    ggml_tensor** tensor;
    const std::vector<ggml_type>* types;
    std::vector<int64_t> extents;
};

// The order here must match GraniteBlockNames::suffixes entry for entry, since only the index
// links a shape to its name. Swapping two entries of equal shape, such as a norm's weight and
// bias, would pass the extent checks and bind the wrong data.
std::vector<Slot> slots_of(GraniteBlockWeights& w, const GraniteBlockShape& s) {
    // The attention width is a = n_heads * head_dim: 8 heads of 128 give 1024, so the joint key
    // and value matrix has 2048 outputs.
    const int64_t h = s.hidden, f = s.ff_width, a = s.n_heads * s.head_dim, c = s.conv_inner;
    const std::vector<ggml_type>* pointwise_types = s.pointwise_matrices ? &kMatrixTypes : &kKernelTypes;
    auto pointwise = [&](int64_t in, int64_t out) {
        return s.pointwise_matrices ? std::vector<int64_t>{in, out} : std::vector<int64_t>{1, in, out};
    };
    auto vec = [](ggml_tensor** t, int64_t n) { return Slot{t, &kVectorTypes, {n}}; };
    auto mat = [](ggml_tensor** t, int64_t in, int64_t out) { return Slot{t, &kMatrixTypes, {in, out}}; };
    BatchNormTensors& bn = w.conv_batch_norm;
    return {vec(&w.norm_ff1_weight, h),
            vec(&w.norm_ff1_bias, h),
            mat(&w.ff1_up_weight, h, f),
            vec(&w.ff1_up_bias, f),
            mat(&w.ff1_down_weight, f, h),
            vec(&w.ff1_down_bias, h),
            vec(&w.norm_attn_weight, h),
            vec(&w.norm_attn_bias, h),
            mat(&w.attn_q_weight, h, a),
            mat(&w.attn_kv_weight, h, 2 * a),
            mat(&w.attn_out_weight, a, h),
            vec(&w.attn_out_bias, h),
            mat(&w.attn_rel_pos_emb, s.head_dim, 2 * s.max_pos_emb + 1),
            vec(&w.norm_conv_weight, h),
            vec(&w.norm_conv_bias, h),
            Slot{&w.conv_pointwise1_weight, pointwise_types, pointwise(h, 2 * c)},
            vec(&w.conv_pointwise1_bias, 2 * c),
            Slot{&w.conv_depthwise_weight, &kKernelTypes, {s.conv_kernel, 1, c}},
            vec(&bn.weight, c),
            vec(&bn.bias, c),
            vec(&bn.running_mean, c),
            vec(&bn.running_var, c),
            Slot{&w.conv_pointwise2_weight, pointwise_types, pointwise(c, h)},
            vec(&w.conv_pointwise2_bias, h),
            vec(&w.norm_ff2_weight, h),
            vec(&w.norm_ff2_bias, h),
            mat(&w.ff2_up_weight, h, f),
            vec(&w.ff2_up_bias, f),
            mat(&w.ff2_down_weight, f, h),
            vec(&w.ff2_down_bias, h),
            vec(&w.norm_post_weight, h),
            vec(&w.norm_post_bias, h)};
}

bool bind_block(Binder& bind, const GraniteBlockNames& names, const GraniteBlockShape& shape, int block,
                GraniteBlockWeights& w) {
    const std::vector<Slot> slots = slots_of(w, shape);
    // The index also runs over the 32 suffixes without a bounds check, so a new slot needs a
    // larger suffix array as well.
    for (size_t i = 0; i < slots.size(); ++i) {
        if (!bind.formatted(*slots[i].tensor, names.prefix, block, names.suffixes[i], *slots[i].types,
                            slots[i].extents)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool bind_granite_blocks(Binder& bind, const GraniteBlockNames& names, const GraniteBlockShape& shape,
                         const char* layers_key, int32_t n_layers, std::vector<GraniteBlockWeights>& blocks) {
    // The first tensor's suffix, with its leading dot, serves as the probe for whether a layer
    // exists.
    const std::string first_suffix = std::string(".") + names.suffixes[0];
    if (!bind.layers_present(layers_key, n_layers, names.prefix, first_suffix.c_str(), "encoder")) return false;
    // Old contents are dropped only after the layer check passes. If a later block fails, the
    // blocks keep the handles bound so far, so the contents are complete only on true.
    blocks.assign(size_t(n_layers), GraniteBlockWeights{});
    for (int32_t i = 0; i < n_layers; ++i) {
        if (!bind_block(bind, names, shape, i, blocks[size_t(i)])) return false;
    }
    return true;
}

}  // namespace auralis
