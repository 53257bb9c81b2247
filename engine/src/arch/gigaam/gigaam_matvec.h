// The host arithmetic of the GigaAM decoders: single-precision dot products
// in four interleaved sums, and matrix-vector products over row-major
// matrices.
#pragma once

#include <cstdint>

namespace auralis::gigaam {

// Σ a[i]·b[i] for i < n, in four partial sums added at the end.
float gigaam_dot(const float* a, const float* b, int32_t n);

// out[i] = bias[i] + W[i] · x for i < rows (bias 0 when null); W holds rows
// of `columns` values.
void matvec_bias(const float* weight, const float* bias, const float* x, int32_t rows, int32_t columns, float* out);

}  // namespace auralis::gigaam
