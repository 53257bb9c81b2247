/*
 * Builds the ggml graph nodes of one conformer block. medasr_block chains the four branches, each
 * reading a normalised copy of the running value and adding its result to the value itself, and
 * ends with a norm over the sum. The convolution module is the shared one, reached by translating
 * this model's weights and settings into its structures. A null from a norm, a feed-forward or the
 * convolution module ends the block with null, before it can reach a ggml operation.
 */
#include "arch/medasr/medasr_block.h"

#include <cmath>

#include "blocks/attention/heads_attention.h"
#include "blocks/conformer/conv_module.h"
#include "blocks/conformer/convolutions.h"
#include "blocks/conformer/feed_forward.h"
#include "blocks/conformer/norms.h"
#include "blocks/graph.h"

namespace auralis::medasr {

namespace {

ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, const MedAsrHparams& hp) {
    return layer_norm_affine(ctx, x, weight, nullptr, hp.layer_norm_eps);
}

// w0 · x + w1 · branch; a weight of exactly 1 is not applied.
ggml_tensor* weighted_residual(ggml_context* ctx, ggml_tensor* x, ggml_tensor* branch, float w0, float w1) {
    // Letting a null branch through here means callers can hand over a branch unchecked and test
    // only the sum.
    if (branch == nullptr) return nullptr;
    // Weights of 1 and 0.5 give x + 0.5 · branch with a single scale node.
    if (w0 != 1.0f) x = ggml_scale(ctx, x, w0);
    if (w1 != 1.0f) branch = ggml_scale(ctx, branch, w1);
    return ggml_add(ctx, x, branch);
}

// The branch normalises x itself, so the residual adds to x as it came in, before the norm.
ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_weight, ggml_tensor* up,
                          ggml_tensor* down, const MedAsrHparams& hp) {
    ggml_tensor* f = feed_forward_branch(ctx, x, norm_weight, nullptr, up, nullptr, down, nullptr, hp.layer_norm_eps);
    return weighted_residual(ctx, x, f, hp.ff_residual_w0, hp.ff_residual_w1);
}

// weight · a as [head_dim, T', n_heads, B], contiguous; rotated when asked.
ggml_tensor* heads_of(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* a, const MedAsrHparams& hp,
                      ggml_tensor* positions) {
    // With a hidden size of 512 and 8 heads, head_dim is 64 and the product [512, T', B] becomes
    // [64, 8, T', B].
    const int64_t heads = hp.n_heads, head_dim = hp.hidden / heads;
    ggml_tensor* t = ggml_reshape_4d(ctx, mul_mat_f32(ctx, weight, a), head_dim, heads, a->ne[1], a->ne[2]);
    if (positions != nullptr) {
        // ggml's rotation takes its positions along the third extent, so it must come before the
        // permutation, while T' is still there. The zero extrapolation factor turns YaRN off,
        // which leaves the final 32 and 1 without effect.
        t = ggml_rope_ext(ctx, t, positions, nullptr, int(head_dim), GGML_ROPE_TYPE_NEOX, hp.max_pos_emb, hp.rope_theta,
                          1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    }
    // Swaps the heads and time extents. The permutation alone only changes strides, so the copy is
    // what makes the data contiguous.
    return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));
}

}  // namespace

ggml_tensor* medasr_rope_mhsa(ggml_context* ctx, ggml_tensor* a, const MedAsrBlockWeights& w, const MedAsrHparams& hp,
                              const MedAsrBlockInputs& in) {
    // Scores are divided by the square root of the head width, so 64 values per head give a scale
    // of 0.125.
    const float scale = 1.0f / std::sqrt(float(hp.hidden / hp.n_heads));
    ggml_tensor* q = heads_of(ctx, w.attn_q, a, hp, in.positions);
    ggml_tensor* k = heads_of(ctx, w.attn_k, a, hp, in.positions);
    // Values aren't rotated: positions should affect how strongly frames attend to each other, not
    // the content passed on.
    ggml_tensor* v = heads_of(ctx, w.attn_v, a, hp, nullptr);
    ggml_tensor* context = heads_attention(ctx, q, k, v, in.attn_pad_mask, scale, in.flash);
    // Joins the heads back into one width, which works only if n_heads divides hidden exactly;
    // otherwise the element counts differ and ggml's reshape aborts.
    context = ggml_reshape_3d(ctx, contiguous(ctx, context), hp.hidden, a->ne[1], a->ne[2]);
    return mul_mat_f32(ctx, w.attn_o, context);
}

ggml_tensor* medasr_conv_module(ggml_context* ctx, ggml_tensor* x, const MedAsrBlockWeights& w, const MedAsrHparams& hp,
                                const MedAsrBlockInputs& in) {
    ConformerLayerWeights weights;
    weights.pointwise1_weight = w.conv_pointwise1;
    weights.depthwise_weight = w.conv_depthwise;
    weights.pointwise2_weight = w.conv_pointwise2;
    weights.batch_norm_scale = in.batch_norm_scale;
    weights.batch_norm_shift = in.batch_norm_shift;
    ConformerBlockContext context;
    context.d_model = hp.hidden;
    context.n_heads = hp.n_heads;
    context.conv_kernel = hp.conv_kernel;
    context.flags.direct_pointwise = in.direct_pointwise ? 1 : 0;
    context.flags.direct_depthwise = 1;
    // The two sides add up to conv_kernel - 1, which keeps the frame count at a stride of 1. An
    // odd kernel of 31 gets 15 and 15; an even one of 32 gets 15 before and 16 after.
    context.conv_left = (hp.conv_kernel - 1) / 2;
    context.conv_right = hp.conv_kernel - 1 - context.conv_left;
    context.conv_pad_mask = in.conv_pad_mask;
    context.conv_norm = ConvNorm::kBatchNorm;
    return conv_module(ctx, x, weights, context);
}

// Each stage is both the input of the next step and a point for the dumps. When the block returns
// null, the stages reached before that stay set.
ggml_tensor* medasr_block(ggml_context* ctx, ggml_tensor* x, const MedAsrBlockWeights& w, const MedAsrHparams& hp,
                          const MedAsrBlockInputs& in, MedAsrBlockStages& stages) {
    stages.post_ff1 = feed_forward(ctx, x, w.norm_ff1, w.ff1_up, w.ff1_down, hp);
    if (stages.post_ff1 == nullptr) return nullptr;
    ggml_tensor* a = norm(ctx, stages.post_ff1, w.norm_attn, hp);
    if (a == nullptr) return nullptr;
    // The attention's residual is a plain sum, without the configurable weights of the other
    // three.
    stages.post_attn = ggml_add(ctx, stages.post_ff1, medasr_rope_mhsa(ctx, a, w, hp, in));
    ggml_tensor* c = norm(ctx, stages.post_attn, w.norm_conv, hp);
    if (c == nullptr) return nullptr;
    // A null from the convolution module passes through weighted_residual and is caught by the
    // check that follows.
    stages.post_conv = weighted_residual(ctx, stages.post_attn, medasr_conv_module(ctx, c, w, hp, in),
                                         hp.conv_residual_w0, hp.conv_residual_w1);
    if (stages.post_conv == nullptr) return nullptr;
    stages.post_ff2 = feed_forward(ctx, stages.post_conv, w.norm_ff2, w.ff2_up, w.ff2_down, hp);
    if (stages.post_ff2 == nullptr) return nullptr;
    return norm(ctx, stages.post_ff2, w.norm_post, hp);
}

}  // namespace auralis::medasr
