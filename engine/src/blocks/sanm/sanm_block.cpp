/*
 * Assembles encoder blocks from layer norm, memory-carrying attention and feed-forward. The public
 * builders run their checks and then call unchecked inner helpers, so those helpers rely on shapes
 * that have already been established. Both block variants share one path, and a flag decides
 * whether the input is added to the attention output.
 */
#include "blocks/sanm/sanm_block.h"

#include "blocks/graph.h"
#include "blocks/sanm/sanm_attention.h"
#include "blocks/sanm/sanm_checks.h"

namespace auralis {

namespace {

ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias) {
    return add_if_present(ctx, ggml_mul(ctx, ggml_norm(ctx, x, kSanmNormEps), weight), bias);
}

ggml_tensor* ffn(ggml_context* ctx, ggml_tensor* x, const SanmBlockWeights& w) {
    // Both biases are added without a null test; sanm_ffn_fits requires them.
    ggml_tensor* h = ggml_relu(ctx, ggml_add(ctx, mul_mat_f32(ctx, w.fc1_weight, x), w.fc1_bias));
    return ggml_add(ctx, mul_mat_f32(ctx, w.fc2_weight, h), w.fc2_bias);
}

// Everything a block reads, checked before the first node is added.
bool block_fits(const char* who, ggml_tensor* x, const SanmBlockWeights& w, const SanmBlockContext& c, bool residual) {
    // The input check must come first, as the next one reads x->ne[0]. The first norm has the
    // input's width and the second d_model, the width the attention puts out. A width of 0 accepts
    // any input width.
    return sanm_input_fits(who, x, residual ? c.d_model : 0) &&
           sanm_norm_fits(who, "norm_attn", w.norm_attn_weight, w.norm_attn_bias, x->ne[0]) &&
           sanm_attention_fits(who, x, w, c) &&
           sanm_norm_fits(who, "norm_ffn", w.norm_ffn_weight, w.norm_ffn_bias, c.d_model) &&
           sanm_ffn_fits(who, w, c.d_model);
}

ggml_tensor* block(ggml_context* ctx, ggml_tensor* x, const SanmBlockWeights& w, const SanmBlockContext& c,
                   bool residual) {
    // The norm keeps the shape, so the check made on x also holds for the normalised tensor given
    // to the attention.
    ggml_tensor* a = sanm_attention(ctx, norm(ctx, x, w.norm_attn_weight, w.norm_attn_bias), w, c);
    if (a == nullptr) return nullptr;
    // This sum needs equal widths, which block_fits enforces when residual is set; an input 560
    // wide could not be added to an output 512 wide.
    if (residual) a = ggml_add(ctx, x, a);
    return ggml_add(ctx, a, ffn(ctx, norm(ctx, a, w.norm_ffn_weight, w.norm_ffn_bias), w));
}

}  // namespace

ggml_tensor* sanm_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias) {
    constexpr const char* kWho = "sanm_layer_norm";
    if (!sanm_input_fits(kWho, x, 0) || !sanm_norm_fits(kWho, "norm", weight, bias, x->ne[0])) return nullptr;
    return norm(ctx, x, weight, bias);
}

ggml_tensor* sanm_ffn(ggml_context* ctx, ggml_tensor* x, const SanmBlockWeights& w) {
    constexpr const char* kWho = "sanm_ffn";
    if (!sanm_input_fits(kWho, x, 0) || !sanm_ffn_fits(kWho, w, x->ne[0])) return nullptr;
    return ffn(ctx, x, w);
}

ggml_tensor* sanm_block_first(ggml_context* ctx, ggml_tensor* x, const SanmBlockWeights& w, const SanmBlockContext& c) {
    // The flag must be the same in both calls, since it selects the width check as well as the
    // sum.
    if (!block_fits("sanm_block_first", x, w, c, false)) return nullptr;
    return block(ctx, x, w, c, false);
}

ggml_tensor* sanm_block(ggml_context* ctx, ggml_tensor* x, const SanmBlockWeights& w, const SanmBlockContext& c) {
    if (!block_fits("sanm_block", x, w, c, true)) return nullptr;
    return block(ctx, x, w, c, true);
}

}  // namespace auralis
