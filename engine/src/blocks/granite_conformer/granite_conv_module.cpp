/*
 * Builds the graph of the convolution branch after checking everything it will read. Settings,
 * weights and mask are tested first, so a misfit is refused before any node is made. The data then
 * passes through norm, widening, gate, optional mask, depthwise convolution, folded batch norm,
 * SiLU and the projection back. Channels are innermost for the pointwise steps and time is
 * innermost for the depthwise and batch-norm steps, which explains the two transposes.
 */
#include "blocks/granite_conformer/granite_conv_module.h"

#include "base/log.h"
#include "blocks/conformer/convolutions.h"
#include "blocks/conformer/norms.h"
#include "blocks/graph.h"

namespace auralis {

namespace {

constexpr const char* kLogPrefix = "granite conv_module";

bool vector_fits(const char* field, const ggml_tensor* t, int64_t length) {
    return check_required(kLogPrefix, field, t, {length}) && check_f32(kLogPrefix, field, t);
}

// A pointwise convolution stored as an [in, out] matrix or an [1, in, out] kernel.
bool pointwise_fits(const char* field, const ggml_tensor* t, int64_t in, int64_t out) {
    // Only the three-extent kernel form is held to float kernel types here. Everything else, a
    // null included, goes to the matrix check.
    if (t != nullptr && has_extents(t, {1, in, out})) return check_float_kernel(kLogPrefix, field, t);
    return check_required(kLogPrefix, field, t, {in, out});
}

// The odd kernel lets (kernel - 1) / 2 pad both sides equally: kernel 15 pads 7, which keeps T
// frames at stride 1 and turns 5 frames into 3 at stride 2.
bool settings_fit(const ggml_tensor* x, const GraniteConvSettings& s) {
    if (x != nullptr && x->ne[3] == 1 && s.kernel > 0 && s.kernel % 2 == 1 && s.inner > 0 &&
        (s.stride == 1 || s.stride == 2)) {
        return check_f32(kLogPrefix, "input", x);
    }
    engine_log(kLogError,
               "%s: needs an input [H, T, B], an odd kernel, an inner width above 0 and stride 1 or 2 "
               "(got kernel %d, inner %lld, stride %d)",
               kLogPrefix, s.kernel, (long long)s.inner, s.stride);
    return false;
}

// The folded bn_scale and bn_shift are required, not the raw statistics, so the load-time fold
// must have run. Only the norm's bias may be absent.
bool weights_fit(const GraniteBlockWeights& w, int64_t hidden, const GraniteConvSettings& s) {
    const int64_t c = s.inner;
    return vector_fits("norm_conv.weight", w.norm_conv_weight, hidden) &&
           (w.norm_conv_bias == nullptr || vector_fits("norm_conv.bias", w.norm_conv_bias, hidden)) &&
           pointwise_fits("conv.pointwise1.weight", w.conv_pointwise1_weight, hidden, 2 * c) &&
           vector_fits("conv.pointwise1.bias", w.conv_pointwise1_bias, 2 * c) &&
           check_required(kLogPrefix, "conv.depthwise.weight", w.conv_depthwise_weight, {s.kernel, 1, c}) &&
           check_float_kernel(kLogPrefix, "conv.depthwise.weight", w.conv_depthwise_weight) &&
           vector_fits("bn_scale", w.bn_scale, c) && vector_fits("bn_shift", w.bn_shift, c) &&
           pointwise_fits("conv.pointwise2.weight", w.conv_pointwise2_weight, c, hidden) &&
           vector_fits("conv.pointwise2.bias", w.conv_pointwise2_bias, hidden);
}

bool mask_fits(const ggml_tensor* mask, const ggml_tensor* x) {
    return mask == nullptr || (check_required(kLogPrefix, "frame mask", mask, {1, x->ne[1], x->ne[2]}) &&
                               check_f32(kLogPrefix, "frame mask", mask));
}

ggml_tensor* pointwise(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* bias, ggml_tensor* x, int64_t in,
                       int64_t out) {
    // A kernel one frame wide is a matrix product over the channels at each frame, so both stored
    // forms reduce to [in, out] without moving data.
    ggml_tensor* matrix = ggml_reshape_2d(ctx, weight, in, out);
    return ggml_add(ctx, mul_mat_f32(ctx, matrix, x), bias);
}

}  // namespace

ggml_tensor* granite_conv_module(ggml_context* ctx, ggml_tensor* x, const GraniteBlockWeights& w,
                                 const GraniteConvSettings& s) {
    // The order matters: settings_fit rejects a null x before the later checks read its extents.
    if (!settings_fit(x, s) || !weights_fit(w, x->ne[0], s) || !mask_fits(s.frame_mask, x)) return nullptr;
    const int64_t hidden = x->ne[0], frames = x->ne[1], batch = x->ne[2], c = s.inner;
    ggml_tensor* y = layer_norm_affine(ctx, x, w.norm_conv_weight, w.norm_conv_bias);
    y = pointwise(ctx, w.conv_pointwise1_weight, w.conv_pointwise1_bias, y, hidden, 2 * c);  // [2C, T, B]
    // The first C channels are values and the next C their gates. With C = 4 in F32 the gates
    // start 16 bytes into each row, while both views keep the row stride of the full 2C.
    const size_t half = size_t(c) * ggml_element_size(y);
    ggml_tensor* values = ggml_view_3d(ctx, y, c, frames, batch, y->nb[1], y->nb[2], 0);
    ggml_tensor* gates = ggml_view_3d(ctx, y, c, frames, batch, y->nb[1], y->nb[2], half);
    y = ggml_mul(ctx, values, ggml_sigmoid(ctx, gates));  // [C, T, B]
    // Padding is zeroed before the depthwise convolution because that step mixes neighbouring
    // frames and would carry padding into real ones. The mask's extent of 1 spreads over all
    // channels.
    if (s.frame_mask != nullptr) y = ggml_mul(ctx, y, s.frame_mask);
    // The transpose puts time innermost for the convolution, and ggml_cont gives the transposed
    // view contiguous memory.
    y = depthwise_conv1d(ctx, w.conv_depthwise_weight, ggml_cont(ctx, ggml_transpose(ctx, y)), s.stride,
                         (s.kernel - 1) / 2, 1);  // [T_out, C, B]
    y = channel_affine(ctx, y, w.bn_scale, w.bn_shift);
    if (y == nullptr) return nullptr;
    // Channels return to the innermost place because the matrix product contracts over that
    // dimension.
    y = ggml_cont(ctx, ggml_transpose(ctx, ggml_silu(ctx, y)));  // [C, T_out, B]
    return pointwise(ctx, w.conv_pointwise2_weight, w.conv_pointwise2_bias, y, c, hidden);
}

}  // namespace auralis
