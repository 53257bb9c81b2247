// Allocation of the decoder's key-value cache (blocks/decoder_attention/enc_dec_kv_cache.h
// gives its layout): self keys and values of n_ctx positions and cross keys
// and values of T_enc encoder frames, per layer and sequence, in one backend
// buffer cleared to zero.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>

#include "blocks/decoder_attention/enc_dec_kv_cache.h"

namespace auralis {

// A cache of `n_seq` sequences (1 for a single run) of element type F32 or
// F16. `tag` leads the messages ("cohere" gives "cohere kv_cache: ..."); a
// single-sequence cache logs its size at info level, a batched one at debug
// level. The cache must be empty.
// False after logging why (another type, no context, no buffer).
bool encdec_kv_cache(EncDecKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t hidden,
                     int32_t n_layers, int32_t n_seq, ggml_type type, const char* tag);

// The cache's element type for a session kv_type: F32 when asked, else F16.
ggml_type encdec_cache_type(int32_t kv_type);

}  // namespace auralis
