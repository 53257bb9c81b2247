/*
 * Multiplies a row-major matrix by a vector row by row, each output being one dot product plus an
 * optional bias.
 */
#include "arch/gigaam/gigaam_matvec.h"

namespace auralis::gigaam {

float gigaam_dot(const float* a, const float* b, int32_t n) {
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += a[i] * b[i];
        s1 += a[i + 1] * b[i + 1];
        s2 += a[i + 2] * b[i + 2];
        s3 += a[i + 3] * b[i + 3];
    }
    // Up to three left-over products join the first sum: n = 7 leaves i = 4, 5 and 6.
    for (; i < n; ++i) s0 += a[i] * b[i];
    return (s0 + s1) + (s2 + s3);
}

void matvec_bias(const float* weight, const float* bias, const float* x, int32_t rows, int32_t columns, float* out) {
    for (int32_t r = 0; r < rows; ++r) {
        const float sum = gigaam_dot(weight + int64_t(r) * columns, x, columns);
        out[r] = bias != nullptr ? bias[r] + sum : sum;
    }
}

}  // namespace auralis::gigaam
