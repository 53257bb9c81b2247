// The key-value caches of a single Whisper run: the decoder's self keys and
// values, n_ctx positions per layer, and the cross keys and values of the
// current window, T_pad rows per layer (the encoder frames rounded up to a
// multiple of 256; the rows past T_enc stay zero and are always masked).
// The layout and the attention builders are the shared encoder-decoder
// ones (blocks/decoder_attention): cross row (l * T_pad + t), self row (l * n_ctx + p).
#pragma once

#include <ggml-backend.h>

#include <cstdint>

#include "blocks/decoder_attention/enc_dec_kv_cache.h"

namespace auralis::whisper {

// The cross rows of a layer are a multiple of this.
inline constexpr int32_t kCrossRowBlock = 256;

// Besides the shared record: the base's T_enc is the current window's
// encoder length, T_pad the cross rows per layer.
struct WhisperKvCache : EncDecKvCache {
    int32_t T_pad = 0;
};

// T_enc rounded up to a multiple of kCrossRowBlock.
int32_t whisper_cross_rows(int32_t T_enc);

// Creates the four tensors ("kv_self_k", "kv_self_v", "kv_cross_k",
// "kv_cross_v") of element type kv_type (ggml's numbering: 0 F32, 1 F16) in
// one zeroed buffer on `backend`. The cache must be empty. False after one
// line ("whisper kv_cache: ..."), the cache left without context.
bool whisper_kv_cache_init(WhisperKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t d_model,
                           int32_t n_layers, int32_t kv_type);

// The caches of n_seq sequences decoded side by side ("kv_self_k_b",
// "kv_self_v_b", "kv_cross_k_b", "kv_cross_v_b"; the shared layout, cross
// rows exactly T_enc per sequence, T_pad = T_enc). Any cache the record held
// is freed first. n_seq <= 1 gives the single run's cache. False after one
// line: a kv_type above 1 before anything changes, any other failure with
// the cache left empty.
bool kv_cache_init_batched(WhisperKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t d_model,
                           int32_t n_layers, int32_t n_seq, int32_t kv_type);

// Frees buffer and context: no tensors, n_seq 1, counters, T_enc and T_pad
// 0, cross_ready false; n_ctx keeps its value. Harmless on an empty cache.
void whisper_kv_cache_free(WhisperKvCache& cache);

}  // namespace auralis::whisper
