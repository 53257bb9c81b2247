// The batched forms of the decoder graphs: the prompts of S clips prefilled
// together into a batched cache, and one token of each clip per step, on
// the shared batched builders. Both take fused attention only.
#pragma once

#include <ggml.h>

#include <cstdint>

#include "arch/canary_qwen/canary_qwen_hparams.h"
#include "arch/canary_qwen/canary_qwen_weights.h"
#include "blocks/causal_lm/lm_records.h"
#include "family/audio_llm/lm_batched_graphs.h"

namespace auralis::canary_qwen {

using BatchedPrefillGraph = LmBatchedPrefillGraph;
using BatchedStepGraph = LmBatchedStepGraph;

// A record without a graph after one line when an argument, the cache or
// the attention does not fit.
BatchedPrefillGraph canary_qwen_prefill_batched_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                                      const LmKvCache& kv, int32_t T, int32_t T_audio, int32_t S,
                                                      bool flash);
BatchedStepGraph canary_qwen_step_batched_graph(ggml_context* ctx, const Weights& w, const Hparams& hp,
                                                const LmKvCache& kv, int32_t n_kv, int32_t S, bool flash);

}  // namespace auralis::canary_qwen
