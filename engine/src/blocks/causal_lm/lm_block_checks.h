// The checks the decoder block builders run before they hand anything to
// ggml, which ends the process on a shape it cannot use. Each check logs one
// line naming the builder `who` and returns false on a mismatch.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <initializer_list>

#include "blocks/causal_lm/lm_records.h"

namespace auralis {

// The sizes of one block, taken from its input and weights.
struct LmBlockGeometry {
    int64_t hidden = 0;
    int64_t n_ff = 0;
    int64_t head_dim = 0;
    int64_t n_head = 0;
    int64_t n_head_kv = 0;
    int64_t q_width = 0;           // n_head * head_dim
    int64_t kv_width = 0;          // n_head_kv * head_dim: one cache row
    float attention_scale = 0.0f;  // the query-key score scale in use
};

// x is F32 [hidden, columns, sequences], the heads fit, and every weight has
// the extents that hidden and the heads call for. Fills `geometry`.
bool block_fits(const char* who, const ggml_tensor* x, int64_t columns, int64_t sequences,
                const LmBlockWeights& weights, const LmHparams& hparams, LmBlockGeometry* geometry);

// The cache holds rows of kv_width elements for layer `layer` and sequence
// `seq` (of its n_seq), and `rows` (at least 1) of them fit its n_ctx.
bool cache_fits(const char* who, const LmKvCache& cache, int32_t layer, int32_t seq, int64_t kv_width, int64_t rows);

// A graph input of the given type and extents (missing trailing extents 1).
bool input_fits(const char* who, const char* field, const ggml_tensor* tensor, ggml_type type,
                std::initializer_list<int64_t> extents);

}  // namespace auralis
