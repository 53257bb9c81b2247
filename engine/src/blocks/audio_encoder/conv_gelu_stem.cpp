/*
 * Turns features-first input time-first for the convolution, applies bias and GELU there, and
 * turns the result back into a contiguous features-first tensor.
 */
#include "blocks/audio_encoder/conv_gelu_stem.h"

#include "blocks/conformer/convolutions.h"

namespace auralis {

ggml_tensor* conv_gelu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias, int stride) {
    ggml_tensor* time_major = ggml_cont(ctx, ggml_transpose(ctx, x));
    ggml_tensor* y = conv1d_im2col(ctx, kernel, time_major, stride, 1, 1);
    if (y == nullptr) return nullptr;
    // One bias value per output channel, repeated along time.
    y = ggml_add(ctx, y, ggml_reshape_4d(ctx, bias, 1, ggml_nelements(bias), 1, 1));
    y = ggml_gelu_erf(ctx, y);
    return ggml_cont(ctx, ggml_transpose(ctx, y));
}

}  // namespace auralis
