/*
 * Builds the ggml graph of one conformer block, recording operations without computing them. Each
 * stage feeds the next: a feed-forward half step, attention added to its input, convolution added
 * to a residual, a second half step and the closing norm. A null from any branch makes the whole
 * result empty, so a caller never sees a partly filled set of stages. Stride 2 changes the frame
 * count at the convolution, and both sides of that sum must be brought to the same length.
 */
#include "blocks/granite_conformer/granite_block.h"

#include "base/log.h"
#include "blocks/conformer/feed_forward.h"
#include "blocks/conformer/norms.h"
#include "blocks/granite_conformer/granite_conv_module.h"

namespace auralis {

namespace {

// 0.5 × (x[2j] + x[2j + 1]) for j < floor(T / 2), per clip.
ggml_tensor* pair_average(ggml_context* ctx, ggml_tensor* x) {
    // The two views step over two rows at a time, the odd one starting one row later. Five frames
    // give the pairs (0, 1) and (2, 3); frame 4 has no partner and is left out.
    const int64_t hidden = x->ne[0], pairs = x->ne[1] / 2, batch = x->ne[2];
    ggml_tensor* even = ggml_view_3d(ctx, x, hidden, pairs, batch, 2 * x->nb[1], x->nb[2], 0);
    ggml_tensor* odd = ggml_view_3d(ctx, x, hidden, pairs, batch, 2 * x->nb[1], x->nb[2], x->nb[1]);
    return ggml_scale(ctx, ggml_add(ctx, even, odd), 0.5f);
}

// The first `frames` frames of y [H, T', B].
ggml_tensor* first_frames(ggml_context* ctx, ggml_tensor* y, int64_t frames) {
    if (y->ne[1] == frames) return y;
    return ggml_view_3d(ctx, y, y->ne[0], frames, y->ne[2], y->nb[1], y->nb[2], 0);
}

bool stride_fits(const ggml_tensor* x, int32_t stride) {
    if (stride == 1 || (stride == 2 && x != nullptr && x->ne[1] >= 2)) return true;
    engine_log(kLogError, "granite block: stride %d needs stride 1, or 2 over at least 2 frames (got %lld)", stride,
               x != nullptr ? (long long)x->ne[1] : 0LL);
    return false;
}

}  // namespace

GraniteBlockStages granite_block(ggml_context* ctx, ggml_tensor* x, const GraniteBlockWeights& w,
                                 const GraniteBlockInputs& in, const GraniteBlockGeometry& g) {
    if (!stride_fits(x, in.stride)) return {};
    GraniteBlockStages s;
    s.post_ff1 = ff_half_step(ctx, x, w.norm_ff1_weight, w.norm_ff1_bias, w.ff1_up_weight, w.ff1_up_bias,
                              w.ff1_down_weight, w.ff1_down_bias);
    if (s.post_ff1 == nullptr) return {};
    ggml_tensor* attention =
        granite_conformer::shaw_block_attn(ctx, s.post_ff1, in.attention, granite_attention_weights(w),
                                           {g.n_heads, g.head_dim, g.context, kConformerNormEps});
    if (attention == nullptr) return {};
    s.post_attn = ggml_add(ctx, s.post_ff1, attention);
    ggml_tensor* conv =
        granite_conv_module(ctx, s.post_attn, w, {g.conv_kernel, g.conv_inner, in.stride, in.frame_mask});
    if (conv == nullptr) return {};
    ggml_tensor* residual = in.stride == 2 ? pair_average(ctx, s.post_attn) : s.post_attn;
    // Five frames at stride 2 leave the convolution with ceil(5 / 2) = 3 and the residual with 2,
    // so the third convolution frame is cut before the sum.
    s.post_conv = ggml_add(ctx, residual, first_frames(ctx, conv, residual->ne[1]));
    s.post_ff2 = ff_half_step(ctx, s.post_conv, w.norm_ff2_weight, w.norm_ff2_bias, w.ff2_up_weight, w.ff2_up_bias,
                              w.ff2_down_weight, w.ff2_down_bias);
    if (s.post_ff2 == nullptr) return {};
    s.out = layer_norm_affine(ctx, s.post_ff2, w.norm_post_weight, w.norm_post_bias);
    if (s.out == nullptr) return {};
    return s;
}

}  // namespace auralis
