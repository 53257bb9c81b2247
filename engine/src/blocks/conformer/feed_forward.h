// The feed-forward of the conformer layers: its branch, and the half step
// that adds half of the branch to its input.
#pragma once

#include <ggml.h>

#include "blocks/conformer/norms.h"

namespace auralis {

// linear2(SiLU(linear1(LN(x)))), LN as layer_norm_affine with `eps`; absent
// biases are skipped. Weights: linear1 [d_model, d_ff], linear2 [d_ff, d_model].
// Null after logging why when a weight does not fit x.
ggml_tensor* feed_forward_branch(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_weight, ggml_tensor* norm_bias,
                                 ggml_tensor* linear1_weight, ggml_tensor* linear1_bias, ggml_tensor* linear2_weight,
                                 ggml_tensor* linear2_bias, float eps = kConformerNormEps);

// x + 0.5 · feed_forward_branch(x) with the conformer's epsilon.
ggml_tensor* ff_half_step(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_weight, ggml_tensor* norm_bias,
                          ggml_tensor* linear1_weight, ggml_tensor* linear1_bias, ggml_tensor* linear2_weight,
                          ggml_tensor* linear2_bias);

}  // namespace auralis
