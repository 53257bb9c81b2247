// The convolution stem of the Whisper-style audio encoders: kernel-3
// convolutions with padding 1, each followed by its bias and GELU, that turn
// log-mel frames into model-width frames (the second one halving the time).
#pragma once

#include <ggml.h>

namespace auralis {

// x [D_in, L] or [D_in, L, B] (features first) through the kernel
// [3, D_in, D] with `stride`, its bias [D] and exact GELU → [D, L / stride]
// or [D, L / stride, B]. Null when the convolution cannot be built.
ggml_tensor* conv_gelu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias, int stride);

}  // namespace auralis
