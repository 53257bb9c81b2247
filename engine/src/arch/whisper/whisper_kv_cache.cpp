/*
 * Sizes and frees the tensors that hold the decoder's self and cross keys and values, for one
 * sequence or for several, handing the allocation itself to the shared encoder-decoder code. The
 * single form expects an empty record and pads the cross rows to whole blocks. The batched form
 * empties the record first and uses the unpadded encoder length.
 */
#include "arch/whisper/whisper_kv_cache.h"

#include <ggml.h>

#include "base/log.h"
#include "family/encdec/encdec_cache.h"

namespace auralis::whisper {

// Integer division rounds up: 1500 frames give (1500 + 255) / 256 = 6 blocks, so 1536 rows, while
// 1536 stays 1536.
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

bool kv_cache_init_batched(WhisperKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t d_model,
                           int32_t n_layers, int32_t n_seq, int32_t kv_type) {
    if (n_seq <= 1) {
        whisper_kv_cache_free(cache);
        return whisper_kv_cache_init(cache, backend, n_ctx, T_enc, d_model, n_layers, kv_type);
    }
    // The unsigned cast turns a negative type into a large number, so this one test refuses it
    // too.
    if (uint32_t(kv_type) > 1) {
        engine_log(kLogError, "whisper kv_cache(batched): unsupported kv_type=%d", kv_type);
        return false;
    }
    whisper_kv_cache_free(cache);
    if (!encdec_kv_cache(cache, backend, n_ctx, T_enc, d_model, n_layers, n_seq, ggml_type(kv_type),
                         "whisper(batched)")) {
        return false;
    }
    ggml_set_name(cache.self_k, "kv_self_k_b");
    ggml_set_name(cache.self_v, "kv_self_v_b");
    ggml_set_name(cache.cross_k, "kv_cross_k_b");
    ggml_set_name(cache.cross_v, "kv_cross_v_b");
    cache.T_pad = T_enc;
    return true;
}

void whisper_kv_cache_free(WhisperKvCache& cache) {
    enc_dec_kv_free(cache);
    cache.T_enc = 0;
    cache.T_pad = 0;
}

}  // namespace auralis::whisper
