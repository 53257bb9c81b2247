/*
 * Forwards both batched graph requests to the shared causal-LM builders, with decoder_view
 * repacking this model's weight records into the layout they read. The view holds tensor pointers,
 * so building it anew for each graph copies no weight data.
 */
#include "arch/canary_qwen/canary_qwen_batch_graphs.h"

#include "arch/canary_qwen/canary_qwen_decoder.h"

namespace auralis::canary_qwen {

BatchedPrefillGraph canary_qwen_prefill_batched_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                                      const LmKvCache& kv, int32_t T, int32_t T_audio, int32_t S,
                                                      bool flash) {
    return lm_batched_prefill_graph(ctx, decoder_view(w, hp), kv, T, T_audio, S, flash, "canary_qwen");
}

BatchedStepGraph canary_qwen_step_batched_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                                const LmKvCache& kv, int32_t n_kv, int32_t S, bool flash) {
    return lm_batched_step_graph(ctx, decoder_view(w, hp), kv, n_kv, S, flash, "canary_qwen");
}

}  // namespace auralis::canary_qwen
