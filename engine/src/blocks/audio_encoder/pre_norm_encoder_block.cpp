/*
 * Chains normalised attention and feed-forward as graph nodes, each adding its result to the
 * tensor that went into its norm.
 */
#include "blocks/audio_encoder/pre_norm_encoder_block.h"

#include "blocks/conformer/norms.h"

namespace auralis {

ggml_tensor* pre_norm_encoder_block(ggml_context* ctx, ggml_tensor* x, const PreNormEncoderBlockWeights& b,
                                    int32_t n_heads, int32_t d_model, bool flash, const char* who) {
    ggml_tensor* h = layer_norm_affine(ctx, x, b.norm_attn_w, b.norm_attn_b);
    // The same normalised tensor serves as x and src, and a null mask hides no frame.
    ggml_tensor* a = projected_attention(ctx, h, h, nullptr, b.attention, n_heads, d_model, flash, who);
    if (a == nullptr) return nullptr;
    ggml_tensor* x1 = ggml_add(ctx, x, a);
    ggml_tensor* h2 = layer_norm_affine(ctx, x1, b.norm_ffn_w, b.norm_ffn_b);
    return ggml_add(ctx, x1, gelu_feed_forward(ctx, h2, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b));
}

}  // namespace auralis
