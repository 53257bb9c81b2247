/*
 * Binds a Moonshine model to the decoder graph builders of its family: each builder here wraps the
 * weights and hyper-parameters in a view and forwards its other arguments unchanged. Nothing is
 * kept between calls, since the view is made afresh each time. The one calculation of its own is
 * the length that the step graphs use for self-attention.
 */
#include "arch/moonshine/moonshine_decoder.h"

namespace auralis {

MoonshineDecoderView moonshine_decoder_view(const MoonshineWeights& w, const MoonshineHparams& hp) {
    MoonshineDecoderView v = moonshine_decoder_geometry(hp, "moonshine");
    v.token_embd = w.token_embd;
    v.final_norm_w = w.dec_final_norm_w;
    // The head is the very tensor that embeds the input tokens; the hyper-parameter check refuses
    // untied models, so no other head has to be found.
    v.head = w.token_embd;
    // The block list is borrowed by address, so the weights must outlive the view.
    v.blocks = &w.dec_blocks;
    return v;
}

int32_t moonshine_step_kv_length(const MoonshineHparams& hp) {
    // A cap of 194 gives 64, 128, 256, and a cap of 64 or less stays at 64. The result can be
    // larger than the cache, so the single-clip run takes the smaller of this and the cache's
    // n_ctx.
    int32_t length = 64;
    while (length < hp.dec_max_position_embeddings) length *= 2;
    return length;
}

MoonshineCrossKvGraph moonshine_cross_kv_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHparams& hp,
                                               const MoonshineKvCache& cache, int32_t T) {
    return moonshine_family_cross_kv_graph(ctx, moonshine_decoder_view(w, hp), cache, T);
}

bool moonshine_cross_kv_batched_graph(MoonshineCrossKvGraph& out, ggml_context* ctx, const MoonshineWeights& w,
                                      const MoonshineHparams& hp, const MoonshineKvCache& cache, int32_t T_max,
                                      int32_t B) {
    return moonshine_family_cross_kv_batched_graph(out, ctx, moonshine_decoder_view(w, hp), cache, T_max, B);
}

MoonshineDecoderGraph moonshine_decoder_kv_graph(ggml_context* ctx, const MoonshineWeights& w,
                                                 const MoonshineHparams& hp, const MoonshineKvCache& cache,
                                                 int32_t n_tokens, int32_t n_past, int32_t T, bool argmax_mode,
                                                 bool use_flash) {
    return moonshine_family_decoder_kv_graph(ctx, moonshine_decoder_view(w, hp), cache, n_tokens, n_past, T,
                                             argmax_mode, use_flash);
}

MoonshineStepGraph moonshine_build_step_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHparams& hp,
                                              const MoonshineKvCache& cache, int32_t max_n_kv, int32_t T,
                                              bool use_flash) {
    return moonshine_family_step_graph(ctx, moonshine_decoder_view(w, hp), cache, max_n_kv, T, use_flash);
}

MoonshineBatchedStepGraph moonshine_step_batched_graph(ggml_context* ctx, const MoonshineWeights& w,
                                                       const MoonshineHparams& hp, const MoonshineKvCache& cache,
                                                       int32_t max_n_kv, int32_t T_max, int32_t B, bool use_flash) {
    return moonshine_family_step_batched_graph(ctx, moonshine_decoder_view(w, hp), cache, max_n_kv, T_max, B,
                                               use_flash);
}

}  // namespace auralis
