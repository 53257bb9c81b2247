// The decoder caches of the Moonshine family. The record is the
// encoder-decoder blocks' EncDecKvCache (its T_enc is the cross length the
// family calls n_enc): four flat tensors of one element type in one backend
// buffer, the self cache holding n_ctx positions and the cross cache n_enc
// frames per layer and sequence. Layer l of sequence b starts at row
// (l * n_seq + b) * n_ctx of the self cache and (l * n_seq + b) * n_enc of
// the cross cache, a row being the d_model values of one position.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>

#include "blocks/decoder_attention/enc_dec_kv_cache.h"

namespace auralis {

using MoonshineKvCache = EncDecKvCache;

// Cache element codes of the init calls.
inline constexpr int32_t kMoonshineCacheF32 = 0;
inline constexpr int32_t kMoonshineCacheF16 = 1;

// A session's kv_type as a cache element code: AURALIS_KV_F16
// gives F16, the default and F32 give F32.
int32_t moonshine_cache_type(int32_t kv_type);

// One sequence: the four tensors, cleared to zero, counters 0, n_seq 1.
// False after "<tag> kv_cache: ..." for a bad element code, a context that
// cannot be made or a buffer that cannot be allocated (the cache is then
// empty).
bool moonshine_kv_cache_init(MoonshineKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_enc,
                             int32_t d_model, int32_t n_layers, int32_t type, const char* tag);

// n_seq sequences side by side; n_seq <= 1 is moonshine_kv_cache_init. A
// bad element code logs "<tag> kv_cache(batched): unsupported kv_type"; a
// context or buffer failure is silent.
bool moonshine_kv_cache_init_batched(MoonshineKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_enc,
                                     int32_t d_model, int32_t n_layers, int32_t n_seq, int32_t type, const char* tag);

// enc_dec_kv_free, and the cross length back to 0; n_ctx stays.
void moonshine_kv_cache_free(MoonshineKvCache& cache);

// A cache that exists is emptied for the next clip without clearing its
// buffer: no positions written, cross part not ready.
void moonshine_kv_cache_rewind(MoonshineKvCache& cache);

}  // namespace auralis
