/*
 * Builds a gated pointwise product, an optional mask, a depthwise convolution over time, a
 * normalisation, SiLU and a second pointwise product. After the checks it takes one of two routes:
 * one keeps [C, T, B] throughout, the other turns to [T, C, B] and back and can also join cached
 * frames. Both return [C, T, B] with the input's frame count, which the padding check ensures and
 * the caller's residual sum needs.
 */
#include "blocks/conformer/conv_module.h"

#include "base/log.h"
#include "blocks/conformer/convolutions.h"
#include "blocks/conformer/norms.h"
#include "blocks/graph.h"

namespace auralis {

namespace {

constexpr const char* kConvModuleLogPrefix = "conformer conv_module";

struct ConvPadding {
    int left = 0;
    int right = 0;
};

// Kernel 9 gives 4 frames on each side. An even kernel such as 8 gives 3 + 3, one short of the 7
// needed, and settings_fit turns it down unless both context values are set. One negative value is
// enough to fall back to equal sides.
ConvPadding padding_of(const ConformerBlockContext& c) {
    if (c.conv_left >= 0 && c.conv_right >= 0) return {c.conv_left, c.conv_right};
    const int side = (c.conv_kernel - 1) / 2;
    return {side, side};
}

bool vector_fits(const char* field, const ggml_tensor* tensor, int64_t length, bool required) {
    const bool shape_ok = required ? check_required(kConvModuleLogPrefix, field, tensor, {length})
                                   : check_optional(kConvModuleLogPrefix, field, tensor, {length});
    return shape_ok && check_f32(kConvModuleLogPrefix, field, tensor);
}

bool weights_fit(const ConformerLayerWeights& w, const ConformerBlockContext& c) {
    const int64_t d = c.d_model;
    const bool norm_ok = c.conv_norm == ConvNorm::kLayerNorm
                             ? vector_fits("conv layer-norm weight", w.conv_norm_weight, d, true) &&
                                   vector_fits("conv layer-norm bias", w.conv_norm_bias, d, false)
                             : vector_fits("batch-norm scale", w.batch_norm_scale, d, true) &&
                                   vector_fits("batch-norm shift", w.batch_norm_shift, d, true);
    // The stored depthwise kernel must be conv_kernel long, since the padding is worked out from
    // that setting and not from the tensor.
    return check_required(kConvModuleLogPrefix, "conv.pointwise1.weight", w.pointwise1_weight, {1, d, 2 * d}) &&
           check_float_kernel(kConvModuleLogPrefix, "conv.pointwise1.weight", w.pointwise1_weight) &&
           vector_fits("conv.pointwise1.bias", w.pointwise1_bias, 2 * d, false) &&
           check_required(kConvModuleLogPrefix, "conv.depthwise.weight", w.depthwise_weight, {c.conv_kernel, 1, d}) &&
           check_float_kernel(kConvModuleLogPrefix, "conv.depthwise.weight", w.depthwise_weight) &&
           vector_fits("conv.depthwise.bias", w.depthwise_bias, d, false) &&
           check_required(kConvModuleLogPrefix, "conv.pointwise2.weight", w.pointwise2_weight, {1, d, d}) &&
           check_float_kernel(kConvModuleLogPrefix, "conv.pointwise2.weight", w.pointwise2_weight) &&
           vector_fits("conv.pointwise2.bias", w.pointwise2_bias, d, false) && norm_ok;
}

bool settings_fit(const ConformerBlockContext& c, ConvPadding pad, int64_t batch) {
    // A kernel of K leaves T + left + right - K + 1 frames, which is T exactly when the padding
    // sums to K - 1: 4 + 4 or 8 + 0 for kernel 9.
    if (c.conv_kernel < 1 || pad.left + pad.right != c.conv_kernel - 1) {
        engine_log(kLogError,
                   "%s: padding %d + %d does not keep the frame count with kernel %d; set conv_left + "
                   "conv_right to conv_kernel - 1.",
                   kConvModuleLogPrefix, pad.left, pad.right, c.conv_kernel);
        return false;
    }
    // Equal sides are padded inside the convolution, so a cache set in the context is neither used
    // nor checked then.
    const bool cached = pad.left != pad.right && pad.left > 0 && c.conv_cache_in != nullptr;
    if (!cached) return true;
    if (batch != 1) {
        engine_log(kLogError, "%s: the convolution cache serves one sequence, the batch holds %lld.",
                   kConvModuleLogPrefix, (long long)batch);
        return false;
    }
    return check_required(kConvModuleLogPrefix, "conv_cache_in", c.conv_cache_in, {pad.left, c.d_model}) &&
           check_f32(kConvModuleLogPrefix, "conv_cache_in", c.conv_cache_in) &&
           check_optional(kConvModuleLogPrefix, "conv_cache_out", c.conv_cache_out, {pad.left, c.d_model});
}

// values · sigmoid(gates) of two views.
ggml_tensor* glu(ggml_context* ctx, ggml_tensor* values, ggml_tensor* gates) {
    return ggml_mul(ctx, values, ggml_sigmoid(ctx, gates));
}

// values · sigmoid(gates) of the first pointwise product: [C, T, B].
ggml_tensor* pointwise_glu_channels_first(ggml_context* ctx, ggml_tensor* x, const ConformerLayerWeights& w,
                                          int64_t channels) {
    // A kernel of length 1 mixes the channels of a single frame, so [1, C, 2C] can be read as a
    // [C, 2C] matrix and applied to [C, T, B] directly.
    ggml_tensor* weight = ggml_reshape_2d(ctx, contiguous(ctx, w.pointwise1_weight), channels, 2 * channels);
    ggml_tensor* y = add_if_present(ctx, mul_mat_f32(ctx, weight, x), w.pointwise1_bias);  // [2C, T, B]
    // Values and gates lie side by side within a frame, so the gates start C elements in: 2048
    // bytes for 512 F32 channels. The views keep nb[1], which still spans 2C.
    const size_t half = size_t(channels) * ggml_element_size(y);
    ggml_tensor* values = ggml_view_3d(ctx, y, channels, y->ne[1], y->ne[2], y->nb[1], y->nb[2], 0);
    ggml_tensor* gates = ggml_view_3d(ctx, y, channels, y->ne[1], y->ne[2], y->nb[1], y->nb[2], half);
    return glu(ctx, values, gates);
}

// The second pointwise convolution as a matrix product: y [C, T, B] → [C, T, B].
ggml_tensor* pointwise_out_channels_first(ggml_context* ctx, ggml_tensor* y, const ConformerLayerWeights& w,
                                          int64_t channels) {
    ggml_tensor* weight = ggml_reshape_2d(ctx, contiguous(ctx, w.pointwise2_weight), channels, channels);
    return add_if_present(ctx, mul_mat_f32(ctx, weight, y), w.pointwise2_bias);
}

// First pointwise convolution and GLU: x [C, T, B] → contiguous [T, C, B].
ggml_tensor* pointwise_glu(ggml_context* ctx, ggml_tensor* x, const ConformerLayerWeights& w, int64_t channels,
                           bool matrix_form) {
    if (matrix_form) return ggml_cont(ctx, ggml_transpose(ctx, pointwise_glu_channels_first(ctx, x, w, channels)));
    const int64_t frames = x->ne[1];
    ggml_tensor* xt = ggml_cont(ctx, ggml_transpose(ctx, x));  // [T, C, 1]
    ggml_tensor* y = conv1d_im2col(ctx, w.pointwise1_weight, xt, 1, 0, 1);
    if (y == nullptr) return nullptr;
    if (w.pointwise1_bias != nullptr) y = ggml_add(ctx, y, ggml_reshape_2d(ctx, w.pointwise1_bias, 1, 2 * channels));
    ggml_tensor* values = ggml_view_3d(ctx, y, frames, channels, 1, y->nb[1], y->nb[2], 0);
    // Channels are the second dimension in this layout, so the gates begin C rows in, not C
    // elements.
    ggml_tensor* gates = ggml_view_3d(ctx, y, frames, channels, 1, y->nb[1], y->nb[2], size_t(channels) * y->nb[1]);
    return glu(ctx, values, gates);
}

// Explicit padding for unequal sides: cached or zero frames in front, zero
// frames behind. Returns q [T + left + right, C, B].
ggml_tensor* pad_unequal(ggml_context* ctx, ggml_tensor* q, const ConformerBlockContext& c, ConvPadding pad) {
    if (pad.left > 0 && c.conv_cache_in != nullptr) {
        q = ggml_concat(ctx, c.conv_cache_in, q, 0);
        if (c.conv_cache_out != nullptr && c.graph != nullptr) {
            // The frames to keep start at index T. With left = 8 and T = 4 they are cached frames
            // 4 to 7 and the 4 new ones, so a chunk shorter than the cache still works. Taking
            // them before the right padding keeps its zeros out of the cache.
            const size_t start = size_t(q->ne[0] - pad.left) * q->nb[0];
            ggml_tensor* last = ggml_view_2d(ctx, q, pad.left, q->ne[1], q->nb[1], start);
            ggml_build_forward_expand(c.graph, ggml_cpy(ctx, last, c.conv_cache_out));
        }
    } else if (pad.left > 0) {
        q = ggml_pad_ext(ctx, q, pad.left, 0, 0, 0, 0, 0, 0, 0);
    }
    if (pad.right > 0) q = ggml_pad_ext(ctx, q, 0, pad.right, 0, 0, 0, 0, 0, 0);
    return q;
}

// Depthwise convolution over time, q [T', C, B] → [T, C, B].
ggml_tensor* depthwise(ggml_context* ctx, ggml_tensor* q, const ConformerLayerWeights& w,
                       const ConformerBlockContext& c, int pad) {
    const int64_t frames = q->ne[0], channels = q->ne[1], batch = q->ne[2];
    ggml_tensor* y = nullptr;
    // A batch above one overrides the flag, so the one-dimensional form below sees a single
    // sequence.
    if (c.flags.direct_depthwise || batch > 1) {
        // Time serves as the image width and the height is 1, so a two-dimensional depthwise
        // convolution slides along the frames and pad applies to the width alone.
        ggml_tensor* kernel = ggml_reshape_4d(ctx, contiguous(ctx, as_f32(ctx, w.depthwise_weight)),
                                              w.depthwise_weight->ne[0], 1, 1, channels);
        ggml_tensor* input = ggml_reshape_4d(ctx, contiguous(ctx, q), frames, 1, channels, batch);
        y = depthwise_conv2d_direct(ctx, kernel, input, 1, 1, pad, 0, 1, 1);
        // The length comes from the result because the kernel uses up any padding already in q,
        // leaving fewer frames than q->ne[0].
        if (y != nullptr) y = ggml_reshape_3d(ctx, y, y->ne[0], channels, batch);
    } else {
        y = depthwise_conv1d(ctx, w.depthwise_weight, contiguous(ctx, q), 1, pad, 1);
    }
    if (y == nullptr || w.depthwise_bias == nullptr) return y;
    return ggml_add(ctx, y, ggml_reshape_2d(ctx, w.depthwise_bias, 1, channels));
}

// Normalisation over the channels of y [T, C, B].
ggml_tensor* normalise(ggml_context* ctx, ggml_tensor* y, const ConformerLayerWeights& w,
                       const ConformerBlockContext& c) {
    if (c.conv_norm != ConvNorm::kLayerNorm) return channel_affine(ctx, y, w.batch_norm_scale, w.batch_norm_shift);
    // A layer norm runs over the innermost dimension, so the channels have to be brought there and
    // back; the folded batch norm above needs no such turn.
    ggml_tensor* t = ggml_cont(ctx, ggml_transpose(ctx, y));  // [C, T, B]
    t = layer_norm_affine(ctx, t, w.conv_norm_weight, w.conv_norm_bias);
    return t == nullptr ? nullptr : ggml_cont(ctx, ggml_transpose(ctx, t));
}

// Second pointwise convolution: y [T, C, B] → [C, T, B].
ggml_tensor* pointwise_out(ggml_context* ctx, ggml_tensor* y, const ConformerLayerWeights& w, int64_t channels,
                           bool matrix_form) {
    if (matrix_form) return pointwise_out_channels_first(ctx, ggml_cont(ctx, ggml_transpose(ctx, y)), w, channels);
    ggml_tensor* out = conv1d_im2col(ctx, w.pointwise2_weight, y, 1, 0, 1);  // [T, C, 1]
    if (out == nullptr) return nullptr;
    if (w.pointwise2_bias != nullptr) out = ggml_add(ctx, out, ggml_reshape_2d(ctx, w.pointwise2_bias, 1, channels));
    return ggml_cont(ctx, ggml_transpose(ctx, out));
}

// The module kept channels-first, x [C, T, B] from the first pointwise product
// to the second: no transposes, and the depthwise kernel reads the channels
// side by side. It serves the matrix form with the direct depthwise
// convolution whenever no convolution cache joins the frames and a padding
// mask, if any, is one value per frame.
bool channels_first_fits(const ConformerBlockContext& c, ConvPadding pad, bool matrix_form, int64_t frames) {
    const int64_t channels = c.d_model;
    const bool cached = pad.left != pad.right && pad.left > 0 && c.conv_cache_in != nullptr;
    const ggml_tensor* mask = c.conv_pad_mask;
    // A per-frame mask [T, 1, B] can be reshaped to [1, T, B] without moving data; one with a
    // value per channel, or a non-contiguous one, takes the other route.
    const bool mask_per_frame =
        mask == nullptr || (mask->ne[0] == frames && mask->ne[1] == 1 && ggml_is_contiguous(mask));
    // Counts only padding added to the tensor beforehand: one frame with 4 + 4 gives 1 and is
    // refused, one frame with 8 + 0 gives 9 and passes.
    const int64_t width = pad.left != pad.right ? frames + pad.left + pad.right : frames;
    return matrix_form && c.flags.direct_depthwise && !cached && mask_per_frame && width >= 2 && channels >= 3;
}

ggml_tensor* normalise_channels_first(ggml_context* ctx, ggml_tensor* y, const ConformerLayerWeights& w,
                                      const ConformerBlockContext& c) {
    if (c.conv_norm == ConvNorm::kLayerNorm) return layer_norm_affine(ctx, y, w.conv_norm_weight, w.conv_norm_bias);
    // Channels are innermost here, so the [C] vectors broadcast over frames and batch without
    // reshaping.
    return ggml_add(ctx, ggml_mul(ctx, y, w.batch_norm_scale), w.batch_norm_shift);
}

ggml_tensor* conv_module_channels_first(ggml_context* ctx, ggml_tensor* x, const ConformerLayerWeights& w,
                                        const ConformerBlockContext& c, ConvPadding pad) {
    const int64_t channels = c.d_model, frames = x->ne[1], batch = x->ne[2];
    ggml_tensor* q = pointwise_glu_channels_first(ctx, x, w, channels);
    // Masking before the depthwise convolution keeps masked frames from spreading into their
    // neighbours, up to 4 frames away with kernel 9 and equal sides.
    if (c.conv_pad_mask != nullptr) q = ggml_mul(ctx, q, ggml_reshape_3d(ctx, c.conv_pad_mask, 1, frames, batch));
    int inner_pad = pad.left;
    if (pad.left != pad.right) {
        // Frames are the second dimension here, so the padding goes into the second pair of
        // arguments, unlike in pad_unequal.
        q = ggml_pad_ext(ctx, q, 0, 0, pad.left, pad.right, 0, 0, 0, 0);
        inner_pad = 0;
    }
    // Time is the image height in this layout: the kernel is [1, K, 1, C], the input [C, 1, T',
    // B], and inner_pad goes to the last argument of the convolution.
    ggml_tensor* kernel =
        ggml_reshape_4d(ctx, contiguous(ctx, w.depthwise_weight), 1, w.depthwise_weight->ne[0], 1, channels);
    ggml_tensor* q4 = ggml_reshape_4d(ctx, contiguous(ctx, q), channels, 1, q->ne[1], batch);
    ggml_tensor* y = depthwise_conv2d_channels_first(ctx, kernel, q4, 1, 1, 0, inner_pad);
    if (y == nullptr) return nullptr;
    // Reshaping to the input's frame count aborts on a mismatch, so it leans on settings_fit
    // having accepted the padding.
    y = add_if_present(ctx, ggml_reshape_3d(ctx, y, channels, frames, batch), w.depthwise_bias);
    y = normalise_channels_first(ctx, y, w, c);
    if (y == nullptr) return nullptr;
    return pointwise_out_channels_first(ctx, ggml_silu(ctx, y), w, channels);
}

}  // namespace

ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const ConformerLayerWeights& w,
                         const ConformerBlockContext& c) {
    const int64_t channels = c.d_model;
    if (x == nullptr || !check_required(kConvModuleLogPrefix, "input", x, {channels, x->ne[1], x->ne[2]}) ||
        !check_f32(kConvModuleLogPrefix, "input", x) || !weights_fit(w, c)) {
        return nullptr;
    }
    const int64_t batch = x->ne[2];
    const ConvPadding pad = padding_of(c);
    if (!settings_fit(c, pad, batch)) return nullptr;
    // The im2col branches build their views for a batch of one, so larger batches need the matrix
    // form whatever the flag says.
    const bool matrix_form = c.flags.direct_pointwise || batch > 1;
    if (channels_first_fits(c, pad, matrix_form, x->ne[1])) return conv_module_channels_first(ctx, x, w, c, pad);

    ggml_tensor* q = pointwise_glu(ctx, x, w, channels, matrix_form);  // [T, C, B]
    if (q == nullptr) return nullptr;
    if (c.conv_pad_mask != nullptr) {
        if (!check_f32(kConvModuleLogPrefix, "conv_pad_mask", c.conv_pad_mask) ||
            !check_broadcast(kConvModuleLogPrefix, "conv_pad_mask", c.conv_pad_mask, q)) {
            return nullptr;
        }
        q = ggml_mul(ctx, q, c.conv_pad_mask);
    }
    // depthwise takes one padding value for both ends, so equal sides are left to it, while
    // unequal sides are put into q first and the inner padding drops to 0 to avoid padding twice.
    int inner_pad = pad.left;
    if (pad.left != pad.right) {
        q = pad_unequal(ctx, q, c, pad);
        inner_pad = 0;
    }
    ggml_tensor* y = depthwise(ctx, q, w, c, inner_pad);
    if (y == nullptr) return nullptr;
    y = normalise(ctx, y, w, c);
    if (y == nullptr) return nullptr;
    return pointwise_out(ctx, ggml_silu(ctx, y), w, channels, matrix_form);
}

}  // namespace auralis
