// One conformer layer: half-step feed-forward, relative-position
// self-attention, convolution module, half-step feed-forward, final layer
// norm, each with its residual. Streaming encoders pass caches of earlier
// attention inputs or keys and values in the block context; their updates are
// added to context.graph while the layer is built.
#pragma once

#include <ggml.h>

#include "blocks/conformer/conformer_records.h"

namespace auralis {

// x [d_model, T, B], pos_emb [d_model, P_len] (see rel_pos_mhsa for the
// lengths each form needs). The tap, when it has a callback, sees the stages
// "after_ff1", "after_attn", "after_conv", "after_ff2" and "out".
// Returns [d_model, T, B], or null after logging why; the caller must check.
ggml_tensor* conformer_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb,
                             const ConformerLayerWeights& weights, const ConformerBlockContext& context,
                             const TensorTap* tap = nullptr);

}  // namespace auralis
