// One block of the Granite conformer encoders: feed-forward half step,
// block-local relative-position attention, convolution branch, feed-forward
// half step, final layer norm, each branch with its residual. A block of
// stride 2 halves the frames: its residual averages each pair of frames and
// its convolution is cut to the same count.
#pragma once

#include <ggml.h>

#include <cstdint>

#include "blocks/granite_conformer/granite_block_weights.h"
#include "blocks/granite_conformer/shaw_block_attention.h"

namespace auralis {

struct GraniteBlockGeometry {
    int32_t n_heads = 0;
    int32_t head_dim = 0;
    int32_t context = 0;
    int32_t conv_kernel = 0;
    int64_t conv_inner = 0;
};

// The graph inputs one block reads at its time resolution.
struct GraniteBlockInputs {
    granite_conformer::ShawBlockInputs attention;
    ggml_tensor* frame_mask = nullptr;  // F32 [1, T, B] for a padded batch, else null
    int32_t stride = 1;                 // 2 halves the frames (T >= 2)
};

// The stages of one block: after each residual and the final norm. All null
// when the block cannot be built (logged once).
struct GraniteBlockStages {
    ggml_tensor* post_ff1 = nullptr;
    ggml_tensor* post_attn = nullptr;
    ggml_tensor* post_conv = nullptr;
    ggml_tensor* post_ff2 = nullptr;
    ggml_tensor* out = nullptr;
};

// x [H, T, B] → stages of [H, T, B], or [H, floor(T / 2), B] from post_conv
// on for stride 2.
GraniteBlockStages granite_block(ggml_context* ctx, ggml_tensor* x, const GraniteBlockWeights& weights,
                                 const GraniteBlockInputs& inputs, const GraniteBlockGeometry& geometry);

}  // namespace auralis
