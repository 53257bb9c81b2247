/*
 * Adapts Whisper's block weights and hyperparameters to the shared encoder-decoder attention:
 * weights are packed into a projection set, sizes into a geometry, and both go to the common
 * routines. The cached cross path reads prepared keys and values, while the other projects them
 * from `src`.
 */
#include "arch/whisper/whisper_decoder_graphs.h"
#include "blocks/decoder_attention/enc_dec_attention.h"

namespace auralis::whisper {

AttentionProjections self_projections(const WhisperDecoderBlockWeights& b) {
    // The fields are filled by position; the null is the key's bias, which these blocks lack.
    return {b.self_q_w, b.self_q_b, b.self_k_w, nullptr, b.self_v_w, b.self_v_b, b.self_out_w, b.self_out_b};
}

AttentionProjections cross_projections(const WhisperDecoderBlockWeights& b) {
    return {b.cross_q_w, b.cross_q_b, b.cross_k_w, nullptr, b.cross_v_w, b.cross_v_b, b.cross_out_w, b.cross_out_b};
}

DecoderAttentionGeometry decoder_geometry(const WhisperHparams& hp, int32_t layer, int32_t n_kv) {
    return {hp.dec_n_heads, hp.dec_d_model, layer, n_kv};
}

ggml_tensor* whisper_cross_attn(ggml_context* ctx, ggml_tensor* h, const WhisperDecoderBlockWeights& b,
                                const WhisperKvCache& cache, const WhisperHparams& hp, int32_t layer, int32_t T_enc,
                                ggml_tensor* mask, bool use_flash) {
    // The row count must match the layer stride used when the cross cache was filled, padding
    // included.
    const int32_t rows = cache.T_pad > 0 ? cache.T_pad : T_enc;
    return cross_attn(ctx, h, cache, cross_projections(b), decoder_geometry(hp, layer, rows), use_flash, mask);
}

ggml_tensor* whisper_attn(ggml_context* ctx, ggml_tensor* h, ggml_tensor* src, const AttentionProjections& p,
                          const WhisperHparams& hp, ggml_tensor* mask, bool use_flash) {
    return projected_attention(ctx, h, src, mask, p, hp.dec_n_heads, hp.dec_d_model, use_flash, "whisper decoder");
}

}  // namespace auralis::whisper
