// Normalisations of the conformer layer: layer norm with its affine weights,
// and a per-channel affine (a folded batch norm). Both check their weights
// against the input and return null after logging why on a mismatch.
#pragma once

#include <ggml.h>

namespace auralis {

// Epsilon of every layer norm of the conformer layer.
inline constexpr float kConformerNormEps = 1e-5f;

// ggml_norm(x, eps) over ne0, times weight [ne0], plus bias [ne0] when present.
ggml_tensor* layer_norm_affine(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias,
                               float eps = kConformerNormEps);

// x · scale + shift with scale and shift (length C = x's ne1) applied along ne1.
ggml_tensor* channel_affine(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift);

}  // namespace auralis
