#include "arch/whisper/whisper_kv_cache.h"

#include <ggml.h>

#include "family/encdec/encdec_cache.h"

namespace auralis::whisper {

int32_t whisper_cross_rows(int32_t T_enc) { return (T_enc + kCrossRowBlock - 1) / kCrossRowBlock * kCrossRowBlock; }

bool whisper_kv_cache_init(WhisperKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t d_model,
                           int32_t n_layers, int32_t kv_type) {
    const int32_t T_pad = whisper_cross_rows(T_enc);
    if (!encdec_kv_cache(cache, backend, n_ctx, T_pad, d_model, n_layers, 1, ggml_type(kv_type), "whisper")) {
        return false;
    }
    cache.T_enc = T_enc;
    cache.T_pad = T_pad;
    return true;
}

void whisper_kv_cache_free(WhisperKvCache& cache) {
    enc_dec_kv_free(cache);
    cache.T_enc = 0;
    cache.T_pad = 0;
}

}  // namespace auralis::whisper
