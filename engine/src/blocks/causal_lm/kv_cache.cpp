/*
 * Both ways of creating a cache end in make_cache, which checks type and geometry, allocates two
 * flat tensors and fills in the cache record as its last step. Each tensor holds the layers one
 * after another, and a one-sequence layer is n_ctx rows of n_head_kv * head_dim elements. Because
 * the start of a layer depends on n_ctx, kv_grow cannot simply extend the storage: it makes a
 * second cache, moves the used rows layer by layer, and then frees the old one.
 */
#include "blocks/causal_lm/kv_cache.h"

#include <algorithm>
#include <vector>

#include "base/log.h"
#include "runtime/devices.h"

namespace auralis {

namespace {

// The names and message tag of one of the two cache forms.
struct CacheForm {
    const char* tag;
    const char* k_name;
    const char* v_name;
};

constexpr CacheForm kSingle{"causal_lm kv_init", "kv_self_k", "kv_self_v"};
constexpr CacheForm kBatched{"causal_lm kv_init_batched", "kv_self_k_batched", "kv_self_v_batched"};

bool geometry_is_valid(const CacheForm& form, int32_t n_ctx, int32_t n_head_kv, int32_t head_dim, int32_t n_layer,
                       int32_t n_seq) {
    if (n_ctx >= 1 && n_head_kv >= 1 && head_dim >= 1 && n_layer >= 1 && n_seq >= 1) return true;
    engine_log(kLogError, "%s: bad geometry (n_ctx=%d n_head_kv=%d head_dim=%d n_layer=%d n_seq=%d)", form.tag, n_ctx,
               n_head_kv, head_dim, n_layer, n_seq);
    return false;
}

// Overwrites the handles in `cache` without releasing them, so a cache that already owns a buffer
// must go through kv_cache_free first. The type is checked before it is cast to ggml_type.
bool make_cache(const CacheForm& form, LmKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_head_kv,
                int32_t head_dim, int32_t n_layer, int32_t n_seq, int32_t kv_type) {
    if (kv_type != GGML_TYPE_F32 && kv_type != GGML_TYPE_F16) {
        engine_log(kLogError, "%s: unsupported kv_type=%d", form.tag, kv_type);
        return false;
    }
    if (!geometry_is_valid(form, n_ctx, n_head_kv, head_dim, n_layer, n_seq)) return false;
    // Room for the headers of k and v; their data goes into the backend buffer.
    ggml_context* context = ggml_init({2 * ggml_tensor_overhead() + 256, nullptr, true});
    if (context == nullptr) {
        engine_log(kLogError, "%s: ggml_init failed", form.tag);
        return false;
    }
    // Starting from a 64-bit factor keeps the whole product 64-bit. With 32768 positions, 8 heads
    // of 64 dimensions, 32 layers and 8 sequences it is 4294967296, which 32 bits cannot hold.
    const int64_t elements = int64_t{n_ctx} * n_head_kv * head_dim * n_layer * n_seq;
    ggml_tensor* k = ggml_new_tensor_1d(context, ggml_type(kv_type), elements);
    ggml_tensor* v = ggml_new_tensor_1d(context, ggml_type(kv_type), elements);
    ggml_set_name(k, form.k_name);
    ggml_set_name(v, form.v_name);
    // A null backend takes the same path as a failed allocation, so the context is freed in both
    // cases.
    ggml_backend_buffer_t buffer = backend != nullptr ? ggml_backend_alloc_ctx_tensors(context, backend) : nullptr;
    if (buffer == nullptr) {
        engine_log(kLogError, "%s: buffer alloc failed", form.tag);
        ggml_free(context);
        cache.context = nullptr;
        return false;
    }
    ggml_backend_buffer_clear(buffer, 0);
    cache.k = k;
    cache.v = v;
    cache.context = context;
    cache.buffer = buffer;
    cache.n_ctx = n_ctx;
    cache.n_used = 0;
    cache.n_valid = 0;
    cache.n_seq = n_seq;
    return true;
}

// Copies the first `rows` rows of every layer of `from` (n_ctx rows per
// layer) into `to` (to_n_ctx rows per layer) through host memory.
void copy_layer_rows(const ggml_tensor* from, int32_t n_ctx, ggml_tensor* to, int32_t to_n_ctx, int32_t rows,
                     int64_t row_elements, int32_t n_layer, std::vector<uint8_t>& host) {
    // Offsets differ on the two sides because the layers are spaced by their own n_ctx. Growing
    // from 4 to 8 positions with rows of 100 bytes, layer 2 is read at byte 800 and written at
    // byte 1600. `host` must hold `rows` rows.
    const size_t row_bytes = ggml_row_size(from->type, row_elements);
    const size_t bytes = size_t(rows) * row_bytes;
    for (int32_t layer = 0; layer < n_layer; ++layer) {
        ggml_backend_tensor_get(from, host.data(), size_t(layer) * size_t(n_ctx) * row_bytes, bytes);
        ggml_backend_tensor_set(to, host.data(), size_t(layer) * size_t(to_n_ctx) * row_bytes, bytes);
    }
}

}  // namespace

bool kv_init(LmKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_head_kv, int32_t head_dim,
             int32_t n_layer, int32_t kv_type) {
    return make_cache(kSingle, cache, backend, n_ctx, n_head_kv, head_dim, n_layer, 1, kv_type);
}

bool kv_init_batched(LmKvCache& cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_head_kv, int32_t head_dim,
                     int32_t n_layer, int32_t n_seq, int32_t kv_type) {
    if (n_seq <= 1) return kv_init(cache, backend, n_ctx, n_head_kv, head_dim, n_layer, kv_type);
    return make_cache(kBatched, cache, backend, n_ctx, n_head_kv, head_dim, n_layer, n_seq, kv_type);
}

bool kv_grow(LmKvCache& cache, ggml_backend_t backend, int32_t new_n_ctx, int32_t n_head_kv, int32_t head_dim,
             int32_t n_layer) {
    // A batched cache is refused because its layers hold n_ctx rows for each sequence, which the
    // single run of rows copied per layer would not cover.
    if (cache.k == nullptr || cache.v == nullptr || cache.n_seq != 1 || new_n_ctx <= cache.n_ctx) return false;
    const int64_t row_elements = int64_t{n_head_kv} * head_dim;
    // Head sizes and layer count come from the caller, so they are checked against the element
    // count before any offset is computed from them.
    if (n_layer < 1 || row_elements < 1 || ggml_nelements(cache.k) != int64_t{cache.n_ctx} * row_elements * n_layer) {
        engine_log(kLogError,
                   "causal_lm kv_grow: the cache does not hold %d layers of %d positions with %d key/value heads of "
                   "%d dimensions",
                   n_layer, cache.n_ctx, n_head_kv, head_dim);
        return false;
    }
    LmKvCache grown;
    if (!kv_init(grown, backend, new_n_ctx, n_head_kv, head_dim, n_layer, cache.k->type)) return false;

    // The counter is clamped for the copy alone, so that no read leaves the layer; the new cache
    // receives the counter as it was.
    const int32_t rows = std::clamp(cache.n_used, 0, cache.n_ctx);
    if (rows > 0) {
        std::vector<uint8_t> host(size_t(rows) * ggml_row_size(cache.k->type, row_elements), 0);
        copy_layer_rows(cache.k, cache.n_ctx, grown.k, new_n_ctx, rows, row_elements, n_layer, host);
        copy_layer_rows(cache.v, cache.n_ctx, grown.v, new_n_ctx, rows, row_elements, n_layer, host);
    }
    grown.n_used = cache.n_used;
    grown.n_valid = cache.n_valid;
    // Up to here the old cache is intact, which is why a failed kv_init above can return without
    // repair. Both caches exist during the copy, so memory must hold the two together. The old
    // handles are freed before the assignment, which would otherwise lose them.
    kv_cache_free(cache);
    cache = grown;
    return true;
}

// The headers k and v live in the context, so their pointers are cleared along with it.
void kv_cache_free(LmKvCache& cache) {
    guarded_buffer_free(cache.buffer);
    if (cache.context != nullptr) ggml_free(cache.context);
    cache.buffer = nullptr;
    cache.context = nullptr;
    cache.k = nullptr;
    cache.v = nullptr;
    cache.n_used = 0;
    cache.n_valid = 0;
}

}  // namespace auralis
