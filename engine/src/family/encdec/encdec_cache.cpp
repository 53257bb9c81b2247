/*
 * Creates the encoder-decoder cache as four flat tensors, self and cross keys and values, in one
 * backend buffer. The type and the geometry are checked before anything is allocated, so those
 * refusals leave the cache untouched. The context pointer is overwritten without a look at its old
 * value, so a cache already in use must be freed first.
 */
#include "family/encdec/encdec_cache.h"

#include "base/log.h"
#include "runtime/devices.h"

namespace auralis {

bool encdec_kv_cache(EncDecKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t hidden,
                     int32_t n_layers, int32_t n_seq, ggml_type type, const char* tag) {
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        engine_log(kLogError, "%s kv_cache: unsupported kv_type=%d (only F16/F32)", tag, int(type));
        return false;
    }
    if (n_ctx < 1 || T_enc < 1 || hidden < 1 || n_layers < 1 || n_seq < 1 || backend == nullptr) {
        engine_log(kLogError, "%s kv_cache: invalid geometry (n_ctx=%d, T_enc=%d, hidden=%d, layers=%d, seqs=%d)", tag,
                   n_ctx, T_enc, hidden, n_layers, n_seq);
        return false;
    }
    // Room for four tensor headers and a little slack. The last field is no_alloc: the data goes
    // into the backend buffer, not into this context.
    cache.ctx = ggml_init({4 * ggml_tensor_overhead() + 256, nullptr, true});
    if (cache.ctx == nullptr) {
        engine_log(kLogError, "%s kv_cache: ggml_init failed", tag);
        return false;
    }
    // One tensor spans all layers and sequences. Hidden size 512, 6 layers and 2 sequences make
    // 6144 values per position, so 448 positions give 2752512 elements.
    const int64_t per_layer = int64_t(hidden) * n_layers * n_seq;
    auto make = [&](int64_t rows, const char* name) {
        ggml_tensor* t = ggml_new_tensor_1d(cache.ctx, type, rows * per_layer);
        ggml_set_name(t, name);
        return t;
    };
    cache.self_k = make(n_ctx, "kv_self_k");
    cache.self_v = make(n_ctx, "kv_self_v");
    cache.cross_k = make(T_enc, "kv_cross_k");
    cache.cross_v = make(T_enc, "kv_cross_v");
    cache.buffer = ggml_backend_alloc_ctx_tensors(cache.ctx, backend);
    if (cache.buffer == nullptr) {
        engine_log(kLogError, "%s kv_cache: buffer alloc failed", tag);
        // The context and its tensor headers already exist here and have to be released too.
        enc_dec_kv_free(cache);
        return false;
    }
    ggml_backend_buffer_clear(cache.buffer, 0);
    cache.n_ctx = n_ctx;
    cache.T_enc = T_enc;
    cache.n_seq = n_seq;
    cache.n_past = 0;
    cache.n_used = 0;
    cache.cross_ready = false;
    const double mb = double(ggml_nbytes(cache.self_k) + ggml_nbytes(cache.self_v) + ggml_nbytes(cache.cross_k) +
                             ggml_nbytes(cache.cross_v)) /
                      1048576.0;
    if (n_seq == 1) {
        engine_log(kLogInfo,
                   "%s kv_cache: allocated %.1f MB (%s) (self: %d session x %d layers, cross: %d T_enc x %d layers)",
                   tag, mb, ggml_type_name(type), n_ctx, n_layers, T_enc, n_layers);
    } else {
        engine_log(kLogDebug, "%s kv_cache(batched): allocated %.1f MB (%s) for %d sequences (n_ctx=%d, T_enc=%d)", tag,
                   mb, ggml_type_name(type), n_seq, n_ctx, T_enc);
    }
    return true;
}

// Any value other than 1 falls back to F16, so the result always passes the type check in
// encdec_kv_cache.
ggml_type encdec_cache_type(int32_t kv_type) { return kv_type == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16; }

}  // namespace auralis
