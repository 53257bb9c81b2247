/*
 * Builds ggml graph nodes for convolutions; the tensors returned get their values only when the
 * graph is computed. Each convolution builder first checks kernel, input type, channel extents and
 * output length, because ggml aborts the process on a shape mismatch, while a failed check here
 * logs and gives null. It then either unfolds the input with im2col, which turns the convolution
 * into one matrix product, or uses ggml's direct depthwise operator. Reshapes reinterpret memory
 * with the first extent varying fastest, so kernels and inputs pass through contiguous before they
 * are reshaped.
 */
#include "blocks/conformer/convolutions.h"

#include "base/log.h"
#include "blocks/graph.h"

namespace auralis {

namespace {

constexpr const char* kConvolutionLogPrefix = "conformer convolution";

// Also the null check for x: the builders call it before any check that reads x's extents.
bool input_is_f32(const ggml_tensor* x) {
    if (x != nullptr && x->type == GGML_TYPE_F32) return true;
    engine_log(kLogError, "%s: the input must be an F32 tensor.", kConvolutionLogPrefix);
    return false;
}

// Must come first in every check chain, since the later checks dereference the kernel without
// testing it.
bool kernel_usable(const ggml_tensor* kernel) {
    if (kernel == nullptr) {
        engine_log(kLogError, "%s: the kernel tensor is missing; the model file does not fit this encoder.",
                   kConvolutionLogPrefix);
        return false;
    }
    return check_float_kernel(kConvolutionLogPrefix, "kernel", kernel);
}

// Channel counts agree (the kernel's extent `kernel_dim` against the input's
// extent `input_dim`).
bool channels_match(const ggml_tensor* kernel, int kernel_dim, const ggml_tensor* x, int input_dim) {
    if (kernel->ne[kernel_dim] == x->ne[input_dim]) return true;
    engine_log(kLogError, "%s: kernel %s has %lld channels but the input has %lld; the model file does not fit.",
               kConvolutionLogPrefix, kernel->name[0] != '\0' ? kernel->name : "kernel",
               (long long)kernel->ne[kernel_dim], (long long)x->ne[input_dim]);
    return false;
}

// At most `count` extents are used (the rest are 1).
bool has_extent_count(const ggml_tensor* tensor, int count) {
    // Starting at `count` checks just the trailing extents: with 3, only ne[3] has to be 1.
    for (int dim = count; dim < GGML_MAX_DIMS; ++dim) {
        if (tensor->ne[dim] != 1) {
            engine_log(kLogError, "%s: tensor %s has more than %d extents.", kConvolutionLogPrefix,
                       tensor->name[0] != '\0' ? tensor->name : "input", count);
            return false;
        }
    }
    return true;
}

bool single_input_channel(const ggml_tensor* kernel, int dim) {
    if (kernel->ne[dim] == 1) return true;
    engine_log(kLogError, "%s: depthwise kernel %s has %lld input channels instead of 1.", kConvolutionLogPrefix,
               kernel->name[0] != '\0' ? kernel->name : "kernel", (long long)kernel->ne[dim]);
    return false;
}

// Negative padding is refused here because conv_output_length does not test for it. The 2-D
// builders call this once per axis.
bool output_positive(int64_t length, int64_t kernel, int stride, int padding, int dilation) {
    if (padding >= 0 && conv_output_length(length, kernel, stride, padding, dilation) > 0) return true;
    engine_log(kLogError,
               "%s: an input of %lld frames is too short for a kernel of %lld (stride %d, padding %d, "
               "dilation %d).",
               kConvolutionLogPrefix, (long long)length, (long long)kernel, stride, padding, dilation);
    return false;
}

}  // namespace

int64_t conv_output_length(int64_t length, int64_t kernel, int stride, int padding, int dilation) {
    if (stride < 1 || dilation < 1 || kernel < 1) return -1;
    // The last start position the dilated kernel can take, counted from 0. For length 100, kernel
    // 3, stride 2, padding 1 and dilation 1 it is 100 + 2 - 2 - 1 = 99, so the output has 99 / 2 +
    // 1 = 50 frames.
    const int64_t span = length + 2 * int64_t(padding) - int64_t(dilation) * (kernel - 1) - 1;
    // Needed before the division, which truncates toward zero: a span of -1 with stride 2 would
    // otherwise give 0 + 1 = 1 frame for an input that is too short.
    if (span < 0) return -1;
    return span / stride + 1;
}

ggml_tensor* contiguous(ggml_context* ctx, ggml_tensor* tensor) {
    return ggml_is_contiguous(tensor) ? tensor : ggml_cont(ctx, tensor);
}

ggml_tensor* as_f32(ggml_context* ctx, ggml_tensor* tensor) {
    return tensor->type == GGML_TYPE_F32 ? tensor : ggml_cast(ctx, tensor, GGML_TYPE_F32);
}

ggml_tensor* conv1d_im2col(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding,
                           int dilation) {
    // The || chain stops at the first failure, so one reason is logged and later checks can rely
    // on the earlier ones.
    if (!kernel_usable(kernel) || !input_is_f32(x) || !has_extent_count(kernel, 3) || !has_extent_count(x, 3) ||
        !channels_match(kernel, 1, x, 1) || !output_positive(x->ne[0], kernel->ne[0], stride, padding, dilation)) {
        return nullptr;
    }
    // One row of K * C_in weights per output channel, the same length as an im2col column, so each
    // output value is a single dot product.
    ggml_tensor* flat_kernel =
        ggml_reshape_2d(ctx, contiguous(ctx, kernel), kernel->ne[0] * kernel->ne[1], kernel->ne[2]);
    // im2col takes only the extents from the kernel; the weights enter in the product below.
    ggml_tensor* columns = ggml_im2col(ctx, kernel, x, stride, 0, padding, 0, dilation, 0, false, kernel->type);
    // With one sequence the columns can be the first operand, which yields time as the first
    // extent at once and saves the transpose and copy of the batched path.
    if (x->ne[2] == 1) {
        ggml_tensor* product = mul_mat_f32(ctx, columns, flat_kernel);  // [T_out, C_out]
        return ggml_reshape_3d(ctx, product, product->ne[0], product->ne[1], 1);
    }
    // ggml_mul_mat repeats only its first operand over the outer extents, so for several sequences
    // the shared kernel has to stand there. The result then has channels first and must be
    // transposed.
    ggml_tensor* product = mul_mat_f32(ctx, flat_kernel, columns);  // [C_out, T_out, B]
    return ggml_cont(ctx, ggml_transpose(ctx, product));
}

ggml_tensor* depthwise_conv1d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding,
                              int dilation) {
    if (!kernel_usable(kernel) || !input_is_f32(x) || !has_extent_count(kernel, 3) || !has_extent_count(x, 3) ||
        !single_input_channel(kernel, 1) || !channels_match(kernel, 2, x, 1) ||
        !output_positive(x->ne[0], kernel->ne[0], stride, padding, dilation)) {
        return nullptr;
    }
    const int64_t length = x->ne[0], channels = x->ne[1], batch = x->ne[2] * x->ne[3];
    // Each channel becomes an image of height 1 with a single input channel, which keeps channels
    // from mixing in either path below.
    ggml_tensor* input = ggml_reshape_4d(ctx, contiguous(ctx, x), length, 1, channels, batch);
    if (batch <= 1) {
        // The 1-D im2col treats extent 2, here the channels, as its batch and gives [K, T_out, C].
        // The product pairs slice c with kernel row c. No extent is left for a real batch, so
        // several sequences take the direct path.
        ggml_tensor* columns = ggml_im2col(ctx, kernel, input, stride, 0, padding, 0, dilation, 0, false, kernel->type);
        ggml_tensor* product = mul_mat_f32(ctx, columns, contiguous(ctx, kernel));  // [T_out, 1, C]
        return ggml_reshape_3d(ctx, product, product->ne[0], channels, 1);
    }
    ggml_tensor* kernel4 = ggml_reshape_4d(ctx, contiguous(ctx, as_f32(ctx, kernel)), kernel->ne[0], 1, 1, channels);
    // The height axis is neutral: kernel 1, stride 1, padding 0 and dilation 1 keep it at 1, so
    // only time is convolved.
    ggml_tensor* out = ggml_conv_2d_dw_direct(ctx, kernel4, input, stride, 1, padding, 0, dilation, 1);
    return ggml_reshape_3d(ctx, out, out->ne[0], channels, batch);
}

// Index 0 of stride, padding and dilation belongs to the width and index 1 to the height, as in
// the other 2-D builders here.
ggml_tensor* depthwise_conv2d_direct(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride0, int stride1,
                                     int pad0, int pad1, int dilation0, int dilation1) {
    if (!kernel_usable(kernel) || !input_is_f32(x) || !single_input_channel(kernel, 2) ||
        !channels_match(kernel, 3, x, 2) || !output_positive(x->ne[0], kernel->ne[0], stride0, pad0, dilation0) ||
        !output_positive(x->ne[1], kernel->ne[1], stride1, pad1, dilation1)) {
        return nullptr;
    }
    return ggml_conv_2d_dw_direct(ctx, as_f32(ctx, kernel), x, stride0, stride1, pad0, pad1, dilation0, dilation1);
}

ggml_tensor* depthwise_conv2d_channels_first(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride0,
                                             int stride1, int pad0, int pad1) {
    // Channels sit in extent 0 here, so width and height are checked against extents 1 and 2.
    if (!kernel_usable(kernel) || !input_is_f32(x) || !single_input_channel(kernel, 2) ||
        !channels_match(kernel, 3, x, 0) || !output_positive(x->ne[1], kernel->ne[0], stride0, pad0, 1) ||
        !output_positive(x->ne[2], kernel->ne[1], stride1, pad1, 1)) {
        return nullptr;
    }
    const int64_t channels = x->ne[0], width = x->ne[1], height = x->ne[2];
    // Both limits serve the layout trick below. At width 1, nb[0] is set to 8 bytes and must stay
    // below nb[1], which is 4 * C: two channels give 8, three give 12. With width and height both
    // 1, the permuted view would count as ordinarily contiguous and hide the channel layout.
    if (channels < 3 || (width < 2 && height < 2)) {
        engine_log(kLogError, "%s: a channels-first input needs three channels and two positions.",
                   kConvolutionLogPrefix);
        return nullptr;
    }
    const int64_t kw = kernel->ne[0], kh = kernel->ne[1];
    // The kernel as [C, KW, KH] in memory, seen as [KW, KH, 1, C].
    ggml_tensor* taps = ggml_reshape_2d(ctx, contiguous(ctx, as_f32(ctx, kernel)), kw * kh, channels);
    // The transpose makes the channel index vary fastest, so the C weights of one tap lie side by
    // side; the copy is needed because a transpose alone changes only the strides.
    ggml_tensor* rows = ggml_reshape_4d(ctx, ggml_cont(ctx, ggml_transpose(ctx, taps)), 1, channels, kw, kh);
    ggml_tensor* adjacent_kernel = ggml_permute(ctx, rows, 2, 3, 0, 1);
    // The input [C, W, H, B] seen as [W, H, C, B] with the channels adjacent:
    // ggml knows that layout by nb[2] < nb[0] < nb[1]. A width of 1 leaves
    // nb[0] unused, so it takes a value in between.
    ggml_tensor* adjacent_input = ggml_permute(ctx, contiguous(ctx, x), 2, 0, 1, 3);
    // For x [256, 1, 100, 1] both nb[0] and nb[1] would be 1024 bytes, failing the strict order; 8
    // satisfies 4 < 8 < 1024.
    if (width == 1) adjacent_input->nb[0] = 2 * ggml_element_size(x);
    ggml_tensor* out = ggml_conv_2d_dw_direct(ctx, adjacent_kernel, adjacent_input, stride0, stride1, pad0, pad1, 1, 1);
    return ggml_permute(ctx, out, 1, 2, 0, 3);  // [C, OW, OH, B], contiguous
}

ggml_tensor* conv2d_dw_im2col(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride0, int stride1,
                              int pad0, int pad1, int dilation0, int dilation1) {
    if (!kernel_usable(kernel) || !input_is_f32(x) || !single_input_channel(kernel, 2) ||
        !channels_match(kernel, 3, x, 2) || !output_positive(x->ne[0], kernel->ne[0], stride0, pad0, dilation0) ||
        !output_positive(x->ne[1], kernel->ne[1], stride1, pad1, dilation1)) {
        return nullptr;
    }
    const int64_t kw = kernel->ne[0], kh = kernel->ne[1], channels = x->ne[2], batch = x->ne[3];
    // Channels and batch are folded into im2col's batch extent, so each channel is unfolded as its
    // own one-channel image.
    ggml_tensor* input = ggml_reshape_4d(ctx, contiguous(ctx, x), x->ne[0], x->ne[1], 1, channels * batch);
    ggml_tensor* columns =
        ggml_im2col(ctx, kernel, input, stride0, stride1, pad0, pad1, dilation0, dilation1, true, kernel->type);
    const int64_t ow = columns->ne[1], oh = columns->ne[2];
    // Unfolds the batch again, so that extent 2 is the channel on both operands and the product
    // matches each channel with its own kernel.
    ggml_tensor* rows = ggml_reshape_4d(ctx, columns, kw * kh, ow * oh, channels, batch);
    ggml_tensor* kernel_rows = ggml_reshape_4d(ctx, contiguous(ctx, kernel), kw * kh, 1, channels, 1);
    // The kernel's last extent is 1, so ggml repeats it over the B sequences.
    ggml_tensor* product = mul_mat_f32(ctx, kernel_rows, rows);  // [1, OW*OH, C, B]
    // No copy is needed: the leading extent of 1 leaves the output positions varying fastest
    // already.
    return ggml_reshape_4d(ctx, product, ow, oh, channels, batch);
}

ggml_tensor* conv2d_im2col_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride0, int stride1,
                               int pad0, int pad1, int dilation0, int dilation1) {
    if (!kernel_usable(kernel) || !input_is_f32(x) || !channels_match(kernel, 2, x, 2) ||
        !output_positive(x->ne[0], kernel->ne[0], stride0, pad0, dilation0) ||
        !output_positive(x->ne[1], kernel->ne[1], stride1, pad1, dilation1)) {
        return nullptr;
    }
    // The cast comes first because its result is contiguous, so at most one copy is made.
    ggml_tensor* kernel32 = contiguous(ctx, as_f32(ctx, kernel));
    ggml_tensor* columns =
        ggml_im2col(ctx, kernel32, x, stride0, stride1, pad0, pad1, dilation0, dilation1, true, GGML_TYPE_F32);
    // The columns of all positions and sequences form one matrix, multiplied by all OC kernels at
    // once: [OW * OH * B, OC].
    ggml_tensor* product = ggml_mul_mat(
        ctx, ggml_reshape_2d(ctx, columns, columns->ne[0], columns->ne[3] * columns->ne[2] * columns->ne[1]),
        ggml_reshape_2d(ctx, kernel32, kernel->ne[0] * kernel->ne[1] * kernel->ne[2], kernel->ne[3]));
    product = ggml_reshape_4d(ctx, product, columns->ne[1], columns->ne[2], columns->ne[3], kernel->ne[3]);
    // The product has the batch before the output channels; swapping extents 2 and 3 restores [OW,
    // OH, OC, B], and the copy makes it contiguous for callers.
    return ggml_cont(ctx, ggml_permute(ctx, product, 0, 1, 3, 2));
}

}  // namespace auralis
