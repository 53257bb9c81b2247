/*
 * Adds normalisation nodes to a ggml graph, after checking that each scale or offset vector is F32
 * and as long as the axis it applies to. One function works along ne0 and the other along ne1.
 */
#include "blocks/conformer/norms.h"

#include "blocks/graph.h"

namespace auralis {

namespace {

constexpr const char* kNormLogPrefix = "conformer norm";

bool norm_vector_fits(const char* field, const ggml_tensor* tensor, int64_t length, bool required) {
    // An absent optional vector still reaches check_f32 as null, so that check has to accept null.
    const bool shape_ok = required ? check_required(kNormLogPrefix, field, tensor, {length})
                                   : check_optional(kNormLogPrefix, field, tensor, {length});
    return shape_ok && check_f32(kNormLogPrefix, field, tensor);
}

}  // namespace

ggml_tensor* layer_norm_affine(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias, float eps) {
    if (x == nullptr || !norm_vector_fits("norm weight", weight, x->ne[0], true) ||
        !norm_vector_fits("norm bias", bias, x->ne[0], false)) {
        return nullptr;
    }
    ggml_tensor* normed = ggml_mul(ctx, ggml_norm(ctx, x, eps), weight);
    return add_if_present(ctx, normed, bias);
}

ggml_tensor* channel_affine(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift) {
    if (x == nullptr || !norm_vector_fits("channel scale", scale, x->ne[1], true) ||
        !norm_vector_fits("channel shift", shift, x->ne[1], true)) {
        return nullptr;
    }
    const int64_t channels = x->ne[1];
    // A plain [C] vector would line up with ne0; as [1, C, 1, 1] it broadcasts along ne1.
    ggml_tensor* scaled = ggml_mul(ctx, x, ggml_reshape_4d(ctx, scale, 1, channels, 1, 1));
    return ggml_add(ctx, scaled, ggml_reshape_4d(ctx, shift, 1, channels, 1, 1));
}

}  // namespace auralis
