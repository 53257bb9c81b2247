// Convolution builders shared by the conformer encoders: 1-D and depthwise
// convolutions over time, and the 2-D forms of the convolutional subsampling.
// Each checks its kernel against its input before calling ggml and returns
// null after logging why when they do not fit.
#pragma once

#include <ggml.h>

#include <cstdint>

namespace auralis {

// Output length of a convolution, or -1 when the input is too short for the
// kernel or a stride or dilation is below 1.
int64_t conv_output_length(int64_t length, int64_t kernel, int stride, int padding, int dilation);

// kernel [K, C_in, C_out] F32/F16, x [T, C_in, B] F32 → [T_out, C_out, B]:
// a 1-D im2col in the kernel's type and one matrix product (F32 precision for
// an F16 kernel).
ggml_tensor* conv1d_im2col(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding,
                           int dilation);

// kernel [K, 1, C], x [T, C, B] → [T_out, C, B]: each channel convolved with
// its own kernel row; an im2col product for one sequence, the direct
// depthwise convolution with an F32 kernel for more.
ggml_tensor* depthwise_conv1d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding,
                              int dilation);

// kernel [KW, KH, 1, C], x [W, H, C, B] → [OW, OH, C, B] through
// ggml_conv_2d_dw_direct, the kernel cast to F32 when it is not F32.
ggml_tensor* depthwise_conv2d_direct(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride0, int stride1,
                                     int pad0, int pad1, int dilation0, int dilation1);

// The same convolution on channels-first activations: kernel [KW, KH, 1, C]
// as stored, x [C, W, H, B] with at least three channels and two positions
// → [C, OW, OH, B] contiguous. With the channels side by side in memory ggml
// takes its vectorised kernel, splits the work over the output rows (H) and
// needs no transposes around the convolution; a convolution over time alone
// puts time on H (W = 1). Null (logged) when the input does not fit.
ggml_tensor* depthwise_conv2d_channels_first(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride0,
                                             int stride1, int pad0, int pad1);

// The same depthwise 2-D convolution as one 2-D im2col (in the kernel's type)
// and one matrix product.
ggml_tensor* conv2d_dw_im2col(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride0, int stride1,
                              int pad0, int pad1, int dilation0, int dilation1);

// kernel [KW, KH, IC, OC], x [W, H, IC, B] → [OW, OH, OC, B]: ggml_conv_2d's
// construction with the im2col buffer (and the kernel) in F32.
ggml_tensor* conv2d_im2col_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride0, int stride1,
                               int pad0, int pad1, int dilation0, int dilation1);

// `tensor` itself when contiguous, else a contiguous copy.
ggml_tensor* contiguous(ggml_context* ctx, ggml_tensor* tensor);

// `tensor` itself when F32, else cast to F32.
ggml_tensor* as_f32(ggml_context* ctx, ggml_tensor* tensor);

}  // namespace auralis
