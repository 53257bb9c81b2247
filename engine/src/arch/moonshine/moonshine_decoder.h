// The Moonshine decoder graphs: the family's graphs over a Moonshine model,
// whose head is the tied token embedding. The full decoder is rebuilt per
// token on the host-stepped path; the step graph is built once per clip.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "arch/moonshine/moonshine_hparams.h"
#include "arch/moonshine/moonshine_weights.h"
#include "family/moonshine/moonshine_decoder_graphs.h"

namespace auralis {

// The family's decoder view of a Moonshine model: the tied token
// embedding is also the head.
MoonshineDecoderView moonshine_decoder_view(const MoonshineWeights& w, const MoonshineHparams& hp);

// The self-attention length of the step graphs: 64, doubled until it covers
// the decoder's position cap.
int32_t moonshine_step_kv_length(const MoonshineHparams& hp);

// Every layer's cross keys and values of one clip's T frames into the cache.
MoonshineCrossKvGraph moonshine_cross_kv_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHparams& hp,
                                               const MoonshineKvCache& cache, int32_t T);

// The same for B clips of T_max frames each (false when it cannot be built).
bool moonshine_cross_kv_batched_graph(MoonshineCrossKvGraph& out, ggml_context* ctx, const MoonshineWeights& w,
                                      const MoonshineHparams& hp, const MoonshineKvCache& cache, int32_t T_max,
                                      int32_t B);

// n tokens at positions n_past .. n_past + n - 1 over T cross frames; their
// keys and values are written into the cache. A record without result after
// one error line for bad arguments or n_past + n beyond the cache.
MoonshineDecoderGraph moonshine_decoder_kv_graph(ggml_context* ctx, const MoonshineWeights& w,
                                                 const MoonshineHparams& hp, const MoonshineKvCache& cache,
                                                 int32_t n_tokens, int32_t n_past, int32_t T, bool argmax_mode,
                                                 bool use_flash);

// One token at any position below max_n_kv: the shape depends only on
// max_n_kv and T, so the caller changes only the inputs between tokens.
MoonshineStepGraph moonshine_build_step_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHparams& hp,
                                              const MoonshineKvCache& cache, int32_t max_n_kv, int32_t T,
                                              bool use_flash);

// One token for each of the cache's B sequences (fused attention only).
MoonshineBatchedStepGraph moonshine_step_batched_graph(ggml_context* ctx, const MoonshineWeights& w,
                                                       const MoonshineHparams& hp, const MoonshineKvCache& cache,
                                                       int32_t max_n_kv, int32_t T_max, int32_t B, bool use_flash);

}  // namespace auralis
