// The half-step feed-forward of the conformer layer.
#pragma once

#include <ggml.h>

namespace auralis {

// x + 0.5 · linear2(SiLU(linear1(LN(x)))), LN as layer_norm_affine; absent
// biases are skipped. Weights: linear1 [d_model, d_ff], linear2 [d_ff, d_model].
// Null after logging why when a weight does not fit x.
ggml_tensor* ff_half_step(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_weight, ggml_tensor* norm_bias,
                          ggml_tensor* linear1_weight, ggml_tensor* linear1_bias, ggml_tensor* linear2_weight,
                          ggml_tensor* linear2_bias);

}  // namespace auralis
