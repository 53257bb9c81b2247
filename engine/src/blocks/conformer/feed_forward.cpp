/*
 * Builds ggml graph nodes for a feed-forward layer; nothing is computed here. The weights are
 * checked against the input's width before any node is made, and a null result means a refusal,
 * which the half step passes on to its caller.
 */
#include "blocks/conformer/feed_forward.h"

#include "blocks/graph.h"

namespace auralis {

namespace {

constexpr const char* kFeedForwardLogPrefix = "conformer feed-forward";

bool weights_fit(int64_t width, const ggml_tensor* linear1_weight, const ggml_tensor* linear1_bias,
                 const ggml_tensor* linear2_weight, const ggml_tensor* linear2_bias) {
    // The expected list is built before the check runs, so the null guard is needed to read ne[1].
    // That extent is compared with itself, which leaves the hidden width free.
    if (!check_required(kFeedForwardLogPrefix, "linear1.weight", linear1_weight,
                        {width, linear1_weight ? linear1_weight->ne[1] : 0})) {
        return false;
    }
    // The weight itself sets the hidden width: for x of width 512 and linear1 [512, 2048], linear2
    // must be [2048, 512].
    const int64_t hidden = linear1_weight->ne[1];
    return check_optional(kFeedForwardLogPrefix, "linear1.bias", linear1_bias, {hidden}) &&
           check_f32(kFeedForwardLogPrefix, "linear1.bias", linear1_bias) &&
           check_required(kFeedForwardLogPrefix, "linear2.weight", linear2_weight, {hidden, width}) &&
           check_optional(kFeedForwardLogPrefix, "linear2.bias", linear2_bias, {width}) &&
           check_f32(kFeedForwardLogPrefix, "linear2.bias", linear2_bias);
}

}  // namespace

ggml_tensor* feed_forward_branch(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_weight, ggml_tensor* norm_bias,
                                 ggml_tensor* linear1_weight, ggml_tensor* linear1_bias, ggml_tensor* linear2_weight,
                                 ggml_tensor* linear2_bias, float eps) {
    if (x == nullptr || !weights_fit(x->ne[0], linear1_weight, linear1_bias, linear2_weight, linear2_bias)) {
        return nullptr;
    }
    ggml_tensor* h = layer_norm_affine(ctx, x, norm_weight, norm_bias, eps);
    // The norm's weights are not covered by weights_fit; layer_norm_affine checks them and returns
    // null on a mismatch.
    if (h == nullptr) return nullptr;
    h = ggml_silu(ctx, add_if_present(ctx, mul_mat_f32(ctx, linear1_weight, h), linear1_bias));
    return add_if_present(ctx, mul_mat_f32(ctx, linear2_weight, h), linear2_bias);
}

ggml_tensor* ff_half_step(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_weight, ggml_tensor* norm_bias,
                          ggml_tensor* linear1_weight, ggml_tensor* linear1_bias, ggml_tensor* linear2_weight,
                          ggml_tensor* linear2_bias) {
    ggml_tensor* h =
        feed_forward_branch(ctx, x, norm_weight, norm_bias, linear1_weight, linear1_bias, linear2_weight, linear2_bias);
    return h == nullptr ? nullptr : ggml_add(ctx, x, ggml_scale(ctx, h, 0.5f));
}

}  // namespace auralis
