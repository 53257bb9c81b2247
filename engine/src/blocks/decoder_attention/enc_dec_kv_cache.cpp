/*
 * Releases a decoder's key/value cache and checks the row numbers a decoding step is about to
 * write into it.
 */
#include "blocks/decoder_attention/enc_dec_kv_cache.h"

#include <exception>

#include "base/log.h"

namespace auralis {

namespace {

// Teardown never lets an error escape: a throwing free is logged and the
// release carries on.
void free_buffer_contained(ggml_backend_buffer_t buffer) {
    try {
        ggml_backend_buffer_free(buffer);
    } catch (const std::exception& error) {
        engine_log(kLogWarning, "ggml_backend_buffer_free threw during teardown (contained; resource may leak): %s",
                   error.what());
    } catch (...) {
        engine_log(kLogWarning,
                   "ggml_backend_buffer_free threw an unknown exception during teardown (contained; resource may "
                   "leak)");
    }
}

}  // namespace

void enc_dec_kv_free(EncDecKvCache& cache) {
    // Each handle is cleared once released, so a second call finds nothing left to free.
    if (cache.buffer != nullptr) free_buffer_contained(cache.buffer);
    cache.buffer = nullptr;
    if (cache.ctx != nullptr) ggml_free(cache.ctx);
    cache.ctx = nullptr;
    // The tensor headers lived in the context just freed, so these pointers must not survive it.
    cache.self_k = cache.self_v = cache.cross_k = cache.cross_v = nullptr;
    cache.n_past = 0;
    cache.n_used = 0;
    cache.n_seq = 1;
    cache.cross_ready = false;
}

bool cache_rows_valid(const int64_t* rows, int32_t count, int32_t n_ctx) {
    // A count of 0 passes even with null rows, since there is nothing to read.
    if (count < 0 || (count > 0 && rows == nullptr)) {
        engine_log(kLogError, "decoder step: %d cache rows were given without their values.", count);
        return false;
    }
    // The first bad row ends the check. With n_ctx 448, rows 0 to 447 pass and 448 fails.
    for (int32_t i = 0; i < count; ++i) {
        if (rows[i] < 0 || rows[i] >= n_ctx) {
            engine_log(kLogError, "decoder step: cache row %lld of sequence %d is outside 0..%d; the step was not run.",
                       (long long)rows[i], i, n_ctx - 1);
            return false;
        }
    }
    return true;
}

}  // namespace auralis
