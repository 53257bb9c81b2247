// Binding the blocks of a Granite conformer encoder at load. Each Granite
// architecture names the 32 tensors of a block in its own way (after
// "<prefix><block>.") and stores the pointwise convolutions either as
// matrices or as one-wide kernels; the shapes are the same for all.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "blocks/granite_conformer/granite_block_weights.h"
#include "runtime/tensor_binding.h"

namespace auralis {

// The tensor names of one block, in lookup order: norm_ff1 weight and bias,
// ff1 up weight and bias, ff1 down weight and bias, norm_attn weight and
// bias, attn q, attn kv, attn out weight and bias, the relative-position
// table, norm_conv weight and bias, pointwise1 weight and bias, depthwise,
// the batch norm's weight, bias, running mean and running variance,
// pointwise2 weight and bias, norm_ff2 weight and bias, ff2 up and down
// weight and bias, the final norm's weight and bias.
struct GraniteBlockNames {
    const char* prefix = "enc.blocks.";
    std::array<const char*, 32> suffixes{};
};

// What a block's tensors must measure.
struct GraniteBlockShape {
    int64_t hidden = 0;
    int64_t ff_width = 0;
    int64_t n_heads = 0;
    int64_t head_dim = 0;
    int64_t max_pos_emb = 0;
    int64_t conv_inner = 0;
    int64_t conv_kernel = 0;
    // Pointwise convolutions as [in, out] matrices of any matrix type; else
    // [1, in, out] kernels of F32 or F16.
    bool pointwise_matrices = false;
};

// `n_layers` (>= 0) blocks, once the file is seen to hold that many (`layers_key`,
// the key the count came from, names it when not). False at the first
// refusal, logged by the binder.
bool bind_granite_blocks(Binder& bind, const GraniteBlockNames& names, const GraniteBlockShape& shape,
                         const char* layers_key, int32_t n_layers, std::vector<GraniteBlockWeights>& blocks);

}  // namespace auralis
