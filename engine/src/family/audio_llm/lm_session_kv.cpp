/*
 * Allocates a key-value cache in the element type that lm_kv_element_type picks for the session's
 * setting, and turns the allocator's yes or no into a status. The two entry points differ in the
 * allocator they call and in the hint that ends the failure line; both go through one formatter so
 * that their lines stay alike.
 */
#include "family/audio_llm/lm_session_kv.h"

#include "base/log.h"
#include "blocks/causal_lm/kv_cache.h"
#include "family/audio_llm/audio_llm.h"

namespace auralis {

namespace {

// The hint is printed straight after the full stop, so a non-empty one has to bring its own
// leading space.
auralis_status out_of_memory(int32_t positions, const LmKvShape& s, const char* op, const char* hint) {
    engine_log(kLogError,
               "%s: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out of memory.%s",
               op, positions, s.n_kv_heads, s.head_dim, s.n_layers, hint);
    return AURALIS_STATUS_OUT_OF_MEMORY;
}

}  // namespace

auralis_status lm_session_kv_init(LmKvCache& cache, ggml_backend_t backend, int32_t positions, const LmKvShape& shape,
                                  int32_t session_kv_type, const char* op) {
    if (kv_init(cache, backend, positions, shape.n_kv_heads, shape.head_dim, shape.n_layers,
                lm_kv_element_type(session_kv_type))) {
        return AURALIS_STATUS_OK;
    }
    return out_of_memory(positions, shape, op, "");
}

auralis_status lm_run_kv_prepare(LmKvCache& cache, ggml_backend_t backend, int32_t positions, const LmKvShape& shape,
                                 int32_t session_kv_type, const char* op) {
    if (ensure_lm_kv(cache, backend, positions, shape.n_kv_heads, shape.head_dim, shape.n_layers,
                     lm_kv_element_type(session_kv_type))) {
        return AURALIS_STATUS_OK;
    }
    return out_of_memory(positions, shape, op, " Lower auralis_session_params.n_ctx or shorten the audio.");
}

}  // namespace auralis
