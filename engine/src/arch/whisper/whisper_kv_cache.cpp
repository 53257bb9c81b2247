#include "arch/whisper/whisper_kv_cache.h"

#include "base/log.h"
#include "runtime/devices.h"

namespace auralis::whisper {

bool whisper_kv_cache_init(WhisperKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc,
                           int32_t d_model, int32_t n_layers, int32_t kv_type) {
    if (kv_type != GGML_TYPE_F32 && kv_type != GGML_TYPE_F16) {
        engine_log(kLogError, "whisper kv_cache: unsupported kv_type=%d (only F16/F32)", kv_type);
        return false;
    }
    ggml_init_params init{4 * ggml_tensor_overhead() + 256, nullptr, true};
    cache.ctx = ggml_init(init);
    if (cache.ctx == nullptr) {
        engine_log(kLogError, "whisper kv_cache: ggml_init failed");
        return false;
    }
    const int32_t T_pad = cross_rows(T_enc);
    const auto type = static_cast<ggml_type>(kv_type);
    const int64_t self_elements = int64_t(n_ctx) * d_model * n_layers;
    const int64_t cross_elements = int64_t(T_pad) * d_model * n_layers;
    cache.kv_self_k = ggml_set_name(ggml_new_tensor_1d(cache.ctx, type, self_elements), "kv_self_k");
    cache.kv_self_v = ggml_set_name(ggml_new_tensor_1d(cache.ctx, type, self_elements), "kv_self_v");
    cache.kv_cross_k = ggml_set_name(ggml_new_tensor_1d(cache.ctx, type, cross_elements), "kv_cross_k");
    cache.kv_cross_v = ggml_set_name(ggml_new_tensor_1d(cache.ctx, type, cross_elements), "kv_cross_v");
    cache.buffer = ggml_backend_alloc_ctx_tensors(cache.ctx, backend);
    if (cache.buffer == nullptr) {
        engine_log(kLogError, "whisper kv_cache: buffer alloc failed");
        ggml_free(cache.ctx);
        cache = WhisperKvCache{.n_ctx = cache.n_ctx};
        return false;
    }
    ggml_backend_buffer_clear(cache.buffer, 0);
    cache.n_ctx = n_ctx;
    cache.n_seq = 1;
    cache.n_past = cache.n_used = 0;
    cache.T_enc = T_enc;
    cache.T_pad = T_pad;
    cache.cross_ready = false;
    return true;
}

void whisper_kv_cache_free(WhisperKvCache& cache) {
    guarded_buffer_free(cache.buffer);
    if (cache.ctx != nullptr) ggml_free(cache.ctx);
    cache = WhisperKvCache{.n_ctx = cache.n_ctx};
}

}  // namespace auralis::whisper
