// The graph builders of one decoder block: pre-norm grouped-query attention
// with rotary positions (NEOX layout) and optional per-head query/key norms,
// then a SwiGLU feed-forward on the packed gate/up matrix, each with its
// residual. One builder per way of feeding the block: a whole prompt, a chunk
// of a prompt after cached positions, one decoding step, and the batched
// forms of prompt and step over a batched cache.
//
// Every builder writes the new tokens' keys and values into its layer's rows
// of the cache and adds those writes to `graph` before it reads the cache,
// so they run first within the same computation. Masks are additive F16
// masks (0 visible, -inf hidden) with one column per attended cache row.
// A builder that is handed tensors or a geometry that does not fit logs one
// line and returns null: the caller must check.
#pragma once

#include <ggml.h>

#include <cstdint>

#include "blocks/causal_lm/lm_records.h"

namespace auralis {

// A whole prompt of T tokens of sequence options.seq: x [hidden, T],
// mask [T, T], positions I32 [T]. Writes cache rows 0 .. T - 1 and attends to
// them. Returns [hidden, T], or [hidden, 1] (the last token) with last_only.
ggml_tensor* block_prefill(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LmBlockWeights& weights,
                           const LmHparams& hparams, const LmKvCache& cache, int32_t layer, const LmBlockInputs& inputs,
                           const LmBlockOptions& options);

// T tokens after earlier cached positions: x [hidden, T], mask [n_kv, T],
// positions I32 [T], rows I64 [T]. Attends to cache rows 0 .. n_kv - 1.
// Returns [hidden, T].
ggml_tensor* block_prefill_chunk(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LmBlockWeights& weights,
                                 const LmHparams& hparams, const LmKvCache& cache, int32_t layer,
                                 const LmBlockInputs& inputs, bool flash);

// One token (T is not read): x [hidden, 1], mask [n_kv, 1], positions I32
// [1], rows I64 [1]. Returns [hidden, 1].
ggml_tensor* block_step(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LmBlockWeights& weights,
                        const LmHparams& hparams, const LmKvCache& cache, int32_t layer, const LmBlockInputs& inputs,
                        bool flash);

// The prompts of B sequences of a batched cache (B = its n_seq), T tokens
// each: x [hidden, T, B], mask [T, T] shared by all sequences (or
// [T, T, 1, B]), positions I32 [T] shared, rows I64 [T, B]. Each sequence
// attends to its own rows 0 .. T - 1. Fused attention only. Returns
// [hidden, T, B].
ggml_tensor* block_prefill_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LmBlockWeights& weights,
                                   const LmHparams& hparams, const LmKvCache& cache, int32_t layer,
                                   const LmBlockInputs& inputs, bool flash);

// One token of each of B sequences of a batched cache (T is not read):
// x [hidden, B], mask [n_kv, 1, 1, B], positions I32 [B], rows I64 [1, B].
// Each sequence attends to its own rows 0 .. n_kv - 1. Fused attention only.
// Returns [hidden, B].
ggml_tensor* block_step_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LmBlockWeights& weights,
                                const LmHparams& hparams, const LmKvCache& cache, int32_t layer,
                                const LmBlockInputs& inputs, bool flash);

}  // namespace auralis
