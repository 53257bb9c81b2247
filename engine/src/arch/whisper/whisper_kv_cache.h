// The key-value caches of the Whisper decoder: the self cache holds the
// decoder's own keys and values, n_ctx rows of d_model values per layer; the
// cross cache holds the encoder states' keys and values, T_pad rows per
// layer (T_enc rounded up to 256, the rows past T_enc zero and always
// masked). Row r of layer l is at element (l * rows_per_layer + r) * d_model.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>

namespace auralis::whisper {

struct WhisperKvCache {
    ggml_tensor* kv_self_k = nullptr;
    ggml_tensor* kv_self_v = nullptr;
    ggml_tensor* kv_cross_k = nullptr;
    ggml_tensor* kv_cross_v = nullptr;
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    int32_t n_ctx = 0;
    int32_t n_seq = 1;
    int32_t n_past = 0;
    int32_t n_used = 0;
    int32_t T_enc = 0;
    int32_t T_pad = 0;
    bool cross_ready = false;
};

// The cross rows per layer a window of T_enc encoder frames needs.
inline int32_t cross_rows(int32_t T_enc) { return (T_enc + 255) / 256 * 256; }

// Creates the four tensors of `kv_type` (GGML_TYPE_F32 or GGML_TYPE_F16) in
// one cleared buffer on `backend`. False after one line; the cache is then
// left without context.
bool whisper_kv_cache_init(WhisperKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc,
                           int32_t d_model, int32_t n_layers, int32_t kv_type);

// Frees buffer and context and resets the record (n_ctx kept).
void whisper_kv_cache_free(WhisperKvCache& cache);

}  // namespace auralis::whisper
