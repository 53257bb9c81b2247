// The language model's key-value cache: creation for one sequence or a batch,
// growth of a one-sequence cache, and release. Both caches live in one
// backend buffer, cleared to zero when made, so a step reads and writes them
// without host copies.
#pragma once

#include <ggml-backend.h>

#include <cstdint>

#include "blocks/causal_lm/lm_records.h"

namespace auralis {

// Makes a one-sequence cache of n_ctx positions per layer on `backend`:
// tensors "kv_self_k" and "kv_self_v" of kv_type (0 F32, 1 F16), counters 0,
// n_seq 1. False after logging why; the cache then holds no context or
// buffer, so kv_cache_free stays safe.
bool kv_init(LmKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_head_kv, int32_t head_dim,
             int32_t n_layer, int32_t kv_type);

// The same for n_seq sequences of n_ctx positions each ("kv_self_k_batched",
// "kv_self_v_batched"); n_seq of 1 or less is kv_init.
bool kv_init_batched(LmKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_head_kv, int32_t head_dim,
                     int32_t n_layer, int32_t n_seq, int32_t kv_type);

// Replaces a one-sequence cache by one of new_n_ctx positions of the same
// type, keeping the first min(n_used, n_ctx) rows of every layer and both
// counters. False, with the cache unchanged, when there is nothing to grow
// (no tensors, a batched cache, new_n_ctx not larger) or the new cache
// cannot be had.
bool kv_grow(LmKvCache& cache, ggml_backend_t backend, int32_t new_n_ctx, int32_t n_head_kv, int32_t head_dim,
             int32_t n_layer);

// Releases the buffer and the context that are present and clears k, v and
// both counters; n_ctx and n_seq stay. Safe to call again.
void kv_cache_free(LmKvCache& cache);

}  // namespace auralis
