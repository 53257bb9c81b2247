// The key-value cache of a one-clip audio-LLM session: the one a new
// session starts with, and the one each run asks for (kept from the last
// run when large enough). Both log the same line when memory runs out.
#pragma once

#include <ggml-backend.h>

#include <cstdint>

#include "auralis.h"
#include "blocks/causal_lm/lm_records.h"

namespace auralis {

// The cache's geometry: one row per position of every layer.
struct LmKvShape {
    int32_t n_kv_heads = 0;
    int32_t head_dim = 0;
    int32_t n_layers = 0;
};

// kv_init of `positions` in the element type of the session's kv_type. 7
// after "<op>: KV cache allocation failed (n_ctx=..., ...) — out of memory."
// (op: "qwen3_asr init_context").
auralis_status lm_session_kv_init(LmKvCache& cache, ggml_backend_t backend, int32_t positions, const LmKvShape& shape,
                                  int32_t session_kv_type, const char* op);

// ensure_lm_kv of `positions`. 7 after the same line as lm_session_kv_init
// followed by " Lower auralis_session_params.n_ctx or shorten the audio."
// (op: "qwen3_asr run").
auralis_status lm_run_kv_prepare(LmKvCache& cache, ggml_backend_t backend, int32_t positions, const LmKvShape& shape,
                                 int32_t session_kv_type, const char* op);

}  // namespace auralis
