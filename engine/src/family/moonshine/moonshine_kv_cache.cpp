/*
 * Allocates, empties and rewinds the decoder's key and value caches. Both init calls check the
 * element code and end in one shared allocation, which frees the old cache, lays out four flat
 * tensors and backs them with a single buffer. A rewind keeps that allocation for the next clip,
 * while a change of size or element type needs another init.
 */
#include "family/moonshine/moonshine_kv_cache.h"

#include "auralis.h"
#include "base/log.h"

namespace auralis {

namespace {

ggml_type element_type(int32_t type) { return type == kMoonshineCacheF16 ? GGML_TYPE_F16 : GGML_TYPE_F32; }

bool valid_type(int32_t type) { return type == kMoonshineCacheF32 || type == kMoonshineCacheF16; }

ggml_tensor* flat(ggml_context* ctx, ggml_type type, int64_t elements, const char* name) {
    ggml_tensor* tensor = ggml_new_tensor_1d(ctx, type, elements);
    ggml_set_name(tensor, name);
    return tensor;
}

// The four tensors of n_seq sequences in one cleared buffer; false when the
// context or the buffer cannot be had (and the cache stays empty).
bool allocate(MoonshineKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_enc, int32_t d_model,
              int32_t n_layers, int32_t n_seq, int32_t type, const char* tag, bool report) {
    moonshine_kv_cache_free(cache);
    // The context has room for four tensor headers and 256 spare bytes; the final true is
    // no_alloc, so the element data comes from the backend buffer below.
    ggml_init_params params{4 * ggml_tensor_overhead() + 256, nullptr, true};
    cache.ctx = ggml_init(params);
    if (cache.ctx == nullptr) {
        if (report) engine_log(kLogError, "%s kv_cache: ggml_init failed", tag);
        return false;
    }
    // Elements per position over all layers and sequences: d_model 4, 3 layers and 2 sequences
    // give 24, so n_ctx 10 makes each self tensor 240 long. The leading cast keeps the whole
    // product in 64 bits.
    const int64_t row_block = int64_t(d_model) * n_layers * n_seq;
    const ggml_type element = element_type(type);
    cache.self_k = flat(cache.ctx, element, row_block * n_ctx, "kv_self_k");
    cache.self_v = flat(cache.ctx, element, row_block * n_ctx, "kv_self_v");
    cache.cross_k = flat(cache.ctx, element, row_block * n_enc, "kv_cross_k");
    cache.cross_v = flat(cache.ctx, element, row_block * n_enc, "kv_cross_v");
    cache.buffer = ggml_backend_alloc_ctx_tensors(cache.ctx, backend);
    if (cache.buffer == nullptr) {
        if (report) engine_log(kLogError, "%s kv_cache: buffer alloc failed", tag);
        moonshine_kv_cache_free(cache);
        return false;
    }
    ggml_backend_buffer_clear(cache.buffer, 0);
    // The sizes are recorded only once the buffer exists; the failure paths return before this.
    cache.n_ctx = n_ctx;
    cache.T_enc = n_enc;
    cache.n_seq = n_seq;
    return true;
}

}  // namespace

int32_t moonshine_cache_type(int32_t kv_type) {
    // Every value other than F16 becomes F32, so the result always passes valid_type.
    return kv_type == AURALIS_KV_F16 ? kMoonshineCacheF16 : kMoonshineCacheF32;
}

bool moonshine_kv_cache_init(MoonshineKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_enc,
                             int32_t d_model, int32_t n_layers, int32_t type, const char* tag) {
    // Needed because element_type turns every code but F16 into F32: without the check, a code of
    // 7 would quietly give an F32 cache.
    if (!valid_type(type)) {
        engine_log(kLogError, "%s kv_cache: unsupported kv_type=%d (only F16/F32)", tag, type);
        return false;
    }
    return allocate(cache, backend, n_ctx, n_enc, d_model, n_layers, 1, type, tag, true);
}

bool moonshine_kv_cache_init_batched(MoonshineKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_enc,
                                     int32_t d_model, int32_t n_layers, int32_t n_seq, int32_t type, const char* tag) {
    // Zero and negative counts also land here, and on this path allocation failures are logged.
    if (n_seq <= 1) return moonshine_kv_cache_init(cache, backend, n_ctx, n_enc, d_model, n_layers, type, tag);
    if (!valid_type(type)) {
        engine_log(kLogError, "%s kv_cache(batched): unsupported kv_type", tag);
        return false;
    }
    return allocate(cache, backend, n_ctx, n_enc, d_model, n_layers, n_seq, type, tag, false);
}

void moonshine_kv_cache_free(MoonshineKvCache& cache) {
    enc_dec_kv_free(cache);
    cache.T_enc = 0;
}

void moonshine_kv_cache_rewind(MoonshineKvCache& cache) {
    cache.n_past = 0;
    cache.n_used = 0;
    cache.cross_ready = false;
}

}  // namespace auralis
