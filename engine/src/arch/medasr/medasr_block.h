// One conformer block of the MedASR encoder: a feed-forward, rotary
// self-attention, the convolution module and a second feed-forward, each
// around a residual (the feed-forwards' and the convolution module's
// weighted), then a layer norm. Layer norms take the file's epsilon and have
// no bias; the projections have no biases.
#pragma once

#include <ggml.h>

#include "arch/medasr/medasr_hparams.h"
#include "arch/medasr/medasr_weights.h"

namespace auralis::medasr {

// What one graph hands every block, besides its weights.
struct MedAsrBlockInputs {
    ggml_tensor* positions = nullptr;         // I32 [T']: the rotary positions
    ggml_tensor* batch_norm_scale = nullptr;  // F32 [hidden]: this block's folded batch norm
    ggml_tensor* batch_norm_shift = nullptr;  // F32 [hidden]
    ggml_tensor* attn_pad_mask = nullptr;     // F32 [T', 1, 1, B] additive, padded batches only
    ggml_tensor* conv_pad_mask = nullptr;     // F32 [T', 1, B, 1] multiplicative, padded batches only
    bool flash = false;                       // fused attention where there is no mask
    bool direct_pointwise = true;             // the convolution module's pointwise convolutions as products
};

// The block's results after each of its residuals, for the dumps.
struct MedAsrBlockStages {
    ggml_tensor* post_ff1 = nullptr;
    ggml_tensor* post_attn = nullptr;
    ggml_tensor* post_conv = nullptr;
    ggml_tensor* post_ff2 = nullptr;
};

// Multi-head self-attention of a [hidden, T', B] (normalised) with queries
// and keys rotated by their positions (NEOX rotation over the whole head
// width) → [hidden, T', B].
ggml_tensor* medasr_rope_mhsa(ggml_context* ctx, ggml_tensor* a, const MedAsrBlockWeights& w, const MedAsrHparams& hp,
                              const MedAsrBlockInputs& in);

// The shared convolution module on x [hidden, T', B] (normalised): padding
// (conv_kernel - 1) / 2 frames before and the rest after, no biases, the
// folded batch norm as a per-channel scale and shift. Null after logging why
// when a weight does not fit.
ggml_tensor* medasr_conv_module(ggml_context* ctx, ggml_tensor* x, const MedAsrBlockWeights& w, const MedAsrHparams& hp,
                                const MedAsrBlockInputs& in);

// x [hidden, T', B] → the block's output; `stages` receives the
// intermediate results. Null after logging why when a weight does not fit.
ggml_tensor* medasr_block(ggml_context* ctx, ggml_tensor* x, const MedAsrBlockWeights& w, const MedAsrHparams& hp,
                          const MedAsrBlockInputs& in, MedAsrBlockStages& stages);

}  // namespace auralis::medasr
