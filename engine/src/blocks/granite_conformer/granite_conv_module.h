// The convolution branch of a Granite conformer block: layer norm,
// pointwise convolution to twice the inner width, gated linear unit, an
// optional frame mask, depthwise convolution over time (stride 1, or 2 to
// halve the frames), the folded batch norm, SiLU, pointwise convolution
// back to the block's width. No residual.
#pragma once

#include <ggml.h>

#include <cstdint>

#include "blocks/granite_conformer/granite_block_weights.h"

namespace auralis {

struct GraniteConvSettings {
    int32_t kernel = 0;                 // K, odd
    int64_t inner = 0;                  // C
    int32_t stride = 1;                 // 1, or 2: ceil(T / 2) frames out
    ggml_tensor* frame_mask = nullptr;  // F32 [1, T, B]: 1 for real frames, 0 for a batch's padding
};

// x [H, T, B] → [H, T_out, B]. Null after one log line when a tensor or
// setting does not fit.
ggml_tensor* granite_conv_module(ggml_context* ctx, ggml_tensor* x, const GraniteBlockWeights& weights,
                                 const GraniteConvSettings& settings);

}  // namespace auralis
