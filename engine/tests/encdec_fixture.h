// Decoder caches and attention weights for the encoder-decoder attention
// tests: a cache lives in a backend buffer of its own, as an architecture
// makes it, so that it outlasts the graphs that write and read it; weights
// are graph-runner inputs with their host values (after the round trip
// through the tensor type) kept for the reference.
#pragma once

#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "blocks/attention/attention_projections.h"
#include "blocks/decoder_attention/enc_dec_kv_cache.h"
#include "conformer_layer_fixture.h"
#include "fixture/gguf_fixture.h"
#include "graph_runner.h"

// Host values of the four caches, one vector each (row-major, d_model wide).
struct CacheValues {
    std::vector<float> self_k, self_v, cross_k, cross_v;
};

class CacheFixture {
public:
    // Caches of `type` holding `values` on the buffer type of `backend` (the
    // CPU when null).
    CacheFixture(ggml_type type, const CacheValues& values, int32_t n_ctx, int32_t t_enc, int32_t n_seq,
                 ggml_backend_t backend = nullptr) {
        cache_.ctx = ggml_init({4 * ggml_tensor_overhead() + 256, nullptr, true});
        cache_.self_k = tensor(type, values.self_k, "kv_self_k");
        cache_.self_v = tensor(type, values.self_v, "kv_self_v");
        cache_.cross_k = tensor(type, values.cross_k, "kv_cross_k");
        cache_.cross_v = tensor(type, values.cross_v, "kv_cross_v");
        ggml_backend_buffer_type_t buffer_type =
            backend != nullptr ? ggml_backend_get_default_buffer_type(backend) : ggml_backend_cpu_buffer_type();
        cache_.buffer = ggml_backend_alloc_ctx_tensors_from_buft(cache_.ctx, buffer_type);
        if (cache_.buffer == nullptr) throw std::runtime_error("cache fixture: allocation failed");
        GraphRunner::set_values(cache_.self_k, values.self_k);
        GraphRunner::set_values(cache_.self_v, values.self_v);
        GraphRunner::set_values(cache_.cross_k, values.cross_k);
        GraphRunner::set_values(cache_.cross_v, values.cross_v);
        cache_.n_ctx = n_ctx;
        cache_.T_enc = t_enc;
        cache_.n_seq = n_seq;
        cache_.cross_ready = true;
    }
    ~CacheFixture() { auralis::enc_dec_kv_free(cache_); }
    CacheFixture(const CacheFixture&) = delete;
    CacheFixture& operator=(const CacheFixture&) = delete;

    auralis::EncDecKvCache& cache() { return cache_; }

    // The current values of all four caches.
    CacheValues read() const {
        return {GraphRunner::values_of(cache_.self_k), GraphRunner::values_of(cache_.self_v),
                GraphRunner::values_of(cache_.cross_k), GraphRunner::values_of(cache_.cross_v)};
    }

private:
    ggml_tensor* tensor(ggml_type type, const std::vector<float>& values, const char* name) {
        ggml_tensor* t = ggml_new_tensor_1d(cache_.ctx, type, int64_t(values.size()));
        ggml_set_name(t, name);
        return t;
    }

    auralis::EncDecKvCache cache_;
};

// Random cache contents: `rows_self` and `rows_cross` rows of d values.
inline CacheValues random_caches(int64_t d, int64_t rows_self, int64_t rows_cross, uint32_t seed) {
    return {random_values(size_t(rows_self * d), seed), random_values(size_t(rows_self * d), seed + 1),
            random_values(size_t(rows_cross * d), seed + 2), random_values(size_t(rows_cross * d), seed + 3)};
}

// Host values in a cache type and back.
inline CacheValues stored_caches(ggml_type type, const CacheValues& v) {
    return {fixture::round_trip(type, v.self_k), fixture::round_trip(type, v.self_v),
            fixture::round_trip(type, v.cross_k), fixture::round_trip(type, v.cross_v)};
}

// The four projections of one attention layer.
class AttentionWeights {
public:
    AttentionWeights(GraphRunner& runner, int64_t d, bool biases, uint32_t seed) : d_(d) {
        for (int i = 0; i < 4; ++i) {
            const std::vector<float> w = random_values(size_t(d * d), seed + 10 * i, 1.0f / std::sqrt(float(d)));
            weight[i] = runner.input(GGML_TYPE_F32, {d, d}, w);
            host_w[i] = to_values(w);
            if (!biases) continue;
            const std::vector<float> b = random_values(size_t(d), seed + 10 * i + 1, 0.2f);
            bias[i] = runner.input(GGML_TYPE_F32, {d}, b);
            host_b[i] = to_values(b);
        }
    }

    enum Which { Q = 0, K = 1, V = 2, O = 3 };

    // The projection `which` of frames x [d, T] in double precision.
    ref::Values apply(Which which, const ref::Values& x) const {
        return ref::linear(host_w[which], ref::maybe(host_b[which]), x, d_, d_);
    }

    // The four projections as the builders take them.
    auralis::AttentionProjections projections() const {
        return {weight[Q], bias[Q], weight[K], bias[K], weight[V], bias[V], weight[O], bias[O]};
    }

    ggml_tensor* weight[4] = {nullptr, nullptr, nullptr, nullptr};
    ggml_tensor* bias[4] = {nullptr, nullptr, nullptr, nullptr};

private:
    int64_t d_;
    ref::Values host_w[4], host_b[4];
};

// A graph input of `count` I64 cache rows, set after allocation with
// set_rows_input.
inline ggml_tensor* row_input(GraphRunner& runner, int64_t count) {
    ggml_tensor* t = ggml_new_tensor_1d(runner.ctx(), GGML_TYPE_I64, count);
    ggml_set_input(t);
    return t;
}

inline void set_rows_input(ggml_tensor* t, const std::vector<int64_t>& rows) {
    if (t->buffer == nullptr) {
        ADD_FAILURE() << "the cache-row input is not part of the graph: nothing writes the cache";
        return;
    }
    ggml_backend_tensor_set(t, rows.data(), 0, rows.size() * sizeof(int64_t));
}

// Per-sequence additive masks [n_kv, 1, 1, B]: sequence b sees its first
// visible[b] rows (0), the rest are hidden (-inf).
inline std::vector<float> visible_rows(int64_t n_kv, const std::vector<int64_t>& visible) {
    std::vector<float> cells;
    for (int64_t count : visible) {
        for (int64_t j = 0; j < n_kv; ++j) cells.push_back(j < count ? 0.0f : -INFINITY);
    }
    return cells;
}

// Rows [first, first + count) of d values from a host cache.
inline ref::Values cache_rows(const std::vector<float>& cache, int64_t d, int64_t first, int64_t count) {
    return ref::Values(cache.begin() + first * d, cache.begin() + (first + count) * d);
}
