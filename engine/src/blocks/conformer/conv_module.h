// The convolution module of the conformer layer: pointwise convolution to
// twice the width, GLU, depthwise convolution over time, normalisation
// (folded batch norm or layer norm), SiLU, pointwise convolution back.
#pragma once

#include <ggml.h>

#include "blocks/conformer/conformer_records.h"

namespace auralis {

// x [d_model, T, B], already normalised → [d_model, T, B]. The depthwise
// padding is (conv_kernel - 1) / 2 on each side unless conv_left and
// conv_right are both >= 0; unequal sides are padded with zero frames (or the
// left side with conv_cache_in, whose update is added to context.graph).
// Null after logging why when a weight or setting does not fit.
ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const ConformerLayerWeights& weights,
                         const ConformerBlockContext& context);

}  // namespace auralis
