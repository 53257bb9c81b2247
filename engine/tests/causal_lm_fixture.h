// Random weights of decoder blocks in one backend buffer, for the graph
// builders, and as host values (after the round trip through the tensor
// types) for the double-precision reference; plus integer graph inputs, whose
// values are set once the graph is allocated.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <vector>

#include "blocks/causal_lm/lm_records.h"
#include "causal_lm_reference.h"
#include "family/audio_llm/lm_decoder_graphs.h"
#include "graph_runner.h"

// Settings that LmWeights turns into tensors. matrix_type applies to the projection matrices,
// while the norm and scale vectors stay F32. A quantised type needs rows made of whole ggml
// blocks, so for Q8_0 the hidden size, q_width() and n_ff must be multiples of 32.
struct LmFixtureOptions {
    ggml_type matrix_type = GGML_TYPE_F32;
    bool head_norms = false;  // q_norm and k_norm
    bool ffn_scale = false;
    int layers = 1;
    // Multiplied by 1000 to start the per-tensor seeds: seed 1 uses 1001, 1002 and so on, seed 2
    // uses 2001 onwards, and the two ranges stay apart up to 1000 tensors.
    uint32_t seed = 1;
};

// A CPU backend for weights and caches that outlive one graph.
class CpuBackend {
public:
    CpuBackend() : backend_(ggml_backend_cpu_init()) {}
    ~CpuBackend() { ggml_backend_free(backend_); }
    // Copying is deleted because two owners would free the same backend.
    CpuBackend(const CpuBackend&) = delete;
    CpuBackend& operator=(const CpuBackend&) = delete;
    ggml_backend_t get() const { return backend_; }

private:
    ggml_backend_t backend_;
};

// Owns the ggml context and the buffer behind the tensors. The constructor first records shapes
// and values, then allocates one buffer, writes the values and reads them back for the reference.
// Tensor pointers handed out by weights() are valid only while this object lives.
class LmWeights {
public:
    LmWeights(ggml_backend_t backend, const lmref::Geometry& g, const LmFixtureOptions& o) : geometry_(g) {
        // The context holds metadata alone (no_alloc is true), with room for 16 tensors per layer.
        // A block makes 8 by default and 11 with both options on, so new slots fit until 16 is
        // passed.
        ctx_ = ggml_init({ggml_tensor_overhead() * 16 * size_t(o.layers), nullptr, true});
        uint32_t seed = o.seed * 1000;
        weights_.resize(size_t(o.layers));
        for (auralis::LmBlockWeights& w : weights_) {
            // `in` becomes ne[0], the row length, and `out` the number of rows. The last argument
            // shrinks as the input widens: 0.125 for 64 inputs.
            auto matrix = [&](ggml_tensor*& slot, int64_t in, int64_t out) {
                slot = make(o.matrix_type, {in, out},
                            random_values(size_t(in * out), ++seed, 1.0f / std::sqrt(float(in))));
            };
            auto vec = [&](ggml_tensor*& slot, int64_t n) {
                slot = make(GGML_TYPE_F32, {n}, random_values(size_t(n), ++seed, 0.2f, 1.0f));
            };
            vec(w.attn_norm, g.hidden);
            vec(w.ffn_norm, g.hidden);
            matrix(w.wq, g.hidden, g.q_width());
            matrix(w.wk, g.hidden, g.kv_width());
            matrix(w.wv, g.hidden, g.kv_width());
            matrix(w.wo, g.q_width(), g.hidden);
            if (o.head_norms) {
                vec(w.q_norm, g.head_dim);
                vec(w.k_norm, g.head_dim);
            }
            // Gate and up share one tensor, so it has twice n_ff rows, while down takes n_ff
            // inputs: with n_ff = 32 that is 64 rows here and a row length of 32 below.
            matrix(w.gate_up, g.hidden, 2 * g.n_ff);
            matrix(w.down, g.n_ff, g.hidden);
            if (o.ffn_scale) vec(w.ffn_scale, g.hidden);
        }
        // The tensors have no storage before this call, which is why their values wait in
        // pending_.
        buffer_ = ggml_backend_alloc_ctx_tensors(ctx_, backend);
        if (buffer_ == nullptr) throw std::runtime_error("weights: allocation failed");
        for (const Pending& p : pending_) GraphRunner::set_values(p.tensor, p.values);
        // Reading back has to follow the writes: the reference then computes with the same rounded
        // weights as the graph, and a comparison does not measure quantisation error.
        for (const auralis::LmBlockWeights& w : weights_) reference_.push_back(read_back(w));
    }
    ~LmWeights() {
        ggml_backend_buffer_free(buffer_);
        ggml_free(ctx_);
    }
    LmWeights(const LmWeights&) = delete;
    LmWeights& operator=(const LmWeights&) = delete;

    // `layer` must be below the layer count given in the options; it is not checked.
    const auralis::LmBlockWeights& weights(int layer = 0) const { return weights_[size_t(layer)]; }
    const lmref::Block& reference(int layer = 0) const { return reference_[size_t(layer)]; }
    const lmref::Geometry& geometry() const { return geometry_; }

    auralis::LmHparams hparams() const {
        auralis::LmHparams h;
        h.n_head = int32_t(geometry_.n_head);
        h.n_head_kv = int32_t(geometry_.n_head_kv);
        h.head_dim = int32_t(geometry_.head_dim);
        // A fixed value, not part of the geometry. Fields not assigned here keep the defaults of
        // LmHparams.
        h.n_ctx_orig = 4096;
        h.rms_norm_eps = float(geometry_.eps);
        h.rope_theta = float(geometry_.theta);
        return h;
    }

private:
    struct Pending {
        ggml_tensor* tensor;
        std::vector<float> values;
    };

    ggml_tensor* make(ggml_type type, std::initializer_list<int64_t> extents, std::vector<float> values) {
        // Extents left out stay 1, as ggml expects of unused dimensions; at most four fit.
        int64_t ne[4] = {1, 1, 1, 1};
        int dims = 0;
        for (int64_t e : extents) ne[dims++] = e;
        ggml_tensor* t = ggml_new_tensor(ctx_, type, dims, ne);
        pending_.push_back({t, std::move(values)});
        return t;
    }

    static ref::Values doubles(const ggml_tensor* t) {
        // A null slot, such as q_norm without head_norms, becomes an empty vector in the reference
        // block.
        if (t == nullptr) return {};
        const std::vector<float> f = GraphRunner::values_of(t);
        return ref::Values(f.begin(), f.end());
    }

    static lmref::Block read_back(const auralis::LmBlockWeights& w) {
        // The initialisers are positional, so their order has to match the fields of lmref::Block.
        return {doubles(w.attn_norm), doubles(w.ffn_norm), doubles(w.wq),       doubles(w.wk),
                doubles(w.wv),        doubles(w.wo),       doubles(w.q_norm),   doubles(w.k_norm),
                doubles(w.gate_up),   doubles(w.down),     doubles(w.ffn_scale)};
    }

    lmref::Geometry geometry_;
    ggml_context* ctx_ = nullptr;
    ggml_backend_buffer_t buffer_ = nullptr;
    std::vector<auralis::LmBlockWeights> weights_;
    std::vector<lmref::Block> reference_;
    std::vector<Pending> pending_;
};

// Integer graph inputs made in a graph context; upload() sets their values
// once the graph is allocated (pass it as the runner's after_alloc).
class IntInputs {
public:
    ggml_tensor* i32(ggml_context* ctx, std::initializer_list<int64_t> extents, const std::vector<int32_t>& values) {
        ggml_tensor* t = make(ctx, GGML_TYPE_I32, extents, values.size() * sizeof(int32_t));
        // make() has just appended the entry at the back and checked its byte size, so this copy
        // fills it exactly.
        std::memcpy(pending_.back().bytes.data(), values.data(), values.size() * sizeof(int32_t));
        return t;
    }
    ggml_tensor* i64(ggml_context* ctx, std::initializer_list<int64_t> extents, const std::vector<int64_t>& values) {
        ggml_tensor* t = make(ctx, GGML_TYPE_I64, extents, values.size() * sizeof(int64_t));
        std::memcpy(pending_.back().bytes.data(), values.data(), values.size() * sizeof(int64_t));
        return t;
    }
    void upload() const {
        // The bytes are kept, so the same inputs can be uploaded again.
        for (const Pending& p : pending_) ggml_backend_tensor_set(p.tensor, p.bytes.data(), 0, p.bytes.size());
    }

private:
    struct Pending {
        ggml_tensor* tensor;
        std::vector<uint8_t> bytes;
    };

    ggml_tensor* make(ggml_context* ctx, ggml_type type, std::initializer_list<int64_t> extents, size_t bytes) {
        int64_t ne[4] = {1, 1, 1, 1};
        int dims = 0;
        for (int64_t e : extents) ne[dims++] = e;
        ggml_tensor* t = ggml_new_tensor(ctx, type, dims, ne);
        // Three int32 values for extents {3} give 12 bytes on both sides; a fourth value gives 16
        // and throws before anything is recorded.
        if (ggml_nbytes(t) != bytes) throw std::invalid_argument("inputs: value count");
        // The input flag tells the graph allocator to give the tensor storage at the start of the
        // graph, ready for upload().
        ggml_set_input(t);
        pending_.push_back({t, std::vector<uint8_t>(bytes)});
        return t;
    }

    std::vector<Pending> pending_;
};

// 0, 1, ..., n - 1 shifted by `from`.
template <class Int>
std::vector<Int> count_from(Int from, int64_t n) {
    std::vector<Int> out(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) out[size_t(i)] = from + Int(i);
    return out;
}

// The causal mask of T tokens after n_past cached positions, n_kv columns,
// as floats (0 visible, -inf hidden).
inline std::vector<float> causal_mask(int64_t n_kv, int64_t T, int64_t n_past) {
    std::vector<float> mask(size_t(n_kv * T), -INFINITY);
    // With n_kv = 4, T = 2 and n_past = 1, row 0 is 0, 0, -inf, -inf and row 1 is 0, 0, 0, -inf.
    // The bound p < n_kv keeps a long past from spilling into the next row.
    for (int64_t i = 0; i < T; ++i) {
        for (int64_t p = 0; p <= n_past + i && p < n_kv; ++p) mask[size_t(i * n_kv + p)] = 0.0f;
    }
    return mask;
}

// Uploads the inputs of a whole-prompt prefill once its graph is allocated:
// the ids, the rows added to their embeddings, positions 0 .. T - 1 and the
// causal F16 mask [T, T].
inline void upload_prompt(ggml_tensor* ids_in, ggml_tensor* rows_in, ggml_tensor* positions_in, ggml_tensor* mask_in,
                          const std::vector<int32_t>& ids, const std::vector<float>& rows) {
    // The prompt length comes from the ids alone; the graph must have been built for the same T,
    // since the copies below take their sizes from the tensors.
    const int64_t T = int64_t(ids.size());
    std::vector<ggml_fp16_t> mask;
    for (float v : causal_mask(T, T, 0)) mask.push_back(ggml_fp32_to_fp16(v));
    const std::vector<int32_t> positions = count_from<int32_t>(0, T);
    ggml_backend_tensor_set(ids_in, ids.data(), 0, ggml_nbytes(ids_in));
    ggml_backend_tensor_set(rows_in, rows.data(), 0, ggml_nbytes(rows_in));
    ggml_backend_tensor_set(positions_in, positions.data(), 0, ggml_nbytes(positions_in));
    ggml_backend_tensor_set(mask_in, mask.data(), 0, ggml_nbytes(mask_in));
}

// The inputs of one step of an allocated step graph: `token` at `position`,
// written to that cache row, every row up to it visible.
inline void upload_step(const auralis::LmSingleStepGraph& g, int32_t token, int32_t position) {
    // A single mask row: with n_kv = 8 and position 2, three zeros are followed by five -inf.
    std::vector<ggml_fp16_t> mask(size_t(g.n_kv), ggml_fp32_to_fp16(-INFINITY));
    for (int32_t p = 0; p <= position && p < g.n_kv; ++p) mask[size_t(p)] = ggml_fp32_to_fp16(0.0f);
    // Widened because the cache row index is uploaded as 64 bits, while the position itself goes
    // up as 32.
    const int64_t row = position;
    ggml_backend_tensor_set(g.input_id, &token, 0, sizeof token);
    ggml_backend_tensor_set(g.position, &position, 0, sizeof position);
    ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
}
