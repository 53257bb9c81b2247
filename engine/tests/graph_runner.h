// Runs a graph built by the engine's graph builders on ggml's CPU backend, or
// on a device backend with the CPU behind it (through ggml's scheduler):
// tensors made with input() hold host values (converted to their type), the
// builders add nodes to ctx(), and run() computes the graph and returns the
// values of the requested tensors as floats.
#pragma once

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

class GraphRunner {
public:
    // With a device backend (owned by the caller) the inputs live on the
    // device and nodes it cannot run fall back to the CPU.
    explicit GraphRunner(int threads = 2, ggml_backend_t device = nullptr) : device_(device) {
        data_ctx_ = ggml_init({ggml_tensor_overhead() * 1024, nullptr, true});
        compute_ctx_ = ggml_init(
            {ggml_tensor_overhead() * kMaxNodes + ggml_graph_overhead_custom(kMaxNodes, false), nullptr, true});
        graph_ = ggml_new_graph_custom(compute_ctx_, kMaxNodes, false);
        backend_ = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(backend_, threads);
    }
    ~GraphRunner() {
        if (allocator_ != nullptr) ggml_gallocr_free(allocator_);
        if (sched_ != nullptr) ggml_backend_sched_free(sched_);
        if (buffer_ != nullptr) ggml_backend_buffer_free(buffer_);
        ggml_backend_free(backend_);
        ggml_free(compute_ctx_);
        ggml_free(data_ctx_);
    }
    GraphRunner(const GraphRunner&) = delete;
    GraphRunner& operator=(const GraphRunner&) = delete;

    ggml_context* ctx() { return compute_ctx_; }
    ggml_cgraph* graph() { return graph_; }

    // A tensor holding `values` (ggml order, ne0 fastest) converted to `type`.
    ggml_tensor* input(ggml_type type, std::initializer_list<int64_t> extents, const std::vector<float>& values,
                       const char* name = nullptr) {
        int64_t ne[4] = {1, 1, 1, 1};
        int dims = 0;
        for (int64_t e : extents) ne[dims++] = e;
        ggml_tensor* t = ggml_new_tensor(data_ctx_, type, 4, ne);
        if (size_t(ggml_nelements(t)) != values.size()) throw std::invalid_argument("runner: value count");
        if (name != nullptr) ggml_set_name(t, name);
        pending_.push_back({t, values});
        return t;
    }

    // A tensor of the data context whose values are only read back (cache outputs).
    ggml_tensor* output_slot(ggml_type type, std::initializer_list<int64_t> extents) {
        return input(type, extents, std::vector<float>(count(extents), 0.0f));
    }

    // Computes the graph ending in `outputs`; `after_alloc` may set the values
    // of tensors the builders created (mask inputs). Returns each output's values.
    std::vector<std::vector<float>> run(std::initializer_list<ggml_tensor*> outputs,
                                        const std::function<void()>& after_alloc = {}) {
        for (ggml_tensor* t : outputs) {
            ggml_set_output(t);
            ggml_build_forward_expand(graph_, t);
        }
        buffer_ = ggml_backend_alloc_ctx_tensors(data_ctx_, device_ != nullptr ? device_ : backend_);
        for (const Pending& p : pending_) set_values(p.tensor, p.values);
        ggml_status status = GGML_STATUS_FAILED;
        if (device_ != nullptr) {
            ggml_backend_t backends[2] = {device_, backend_};
            sched_ = ggml_backend_sched_new(backends, nullptr, 2, kMaxNodes, false, false);
            if (!ggml_backend_sched_alloc_graph(sched_, graph_)) throw std::runtime_error("runner: allocation failed");
            if (after_alloc) after_alloc();
            status = ggml_backend_sched_graph_compute(sched_, graph_);
        } else {
            allocator_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend_));
            if (!ggml_gallocr_alloc_graph(allocator_, graph_)) throw std::runtime_error("runner: allocation failed");
            if (after_alloc) after_alloc();
            status = ggml_backend_graph_compute(backend_, graph_);
        }
        if (status != GGML_STATUS_SUCCESS) throw std::runtime_error("runner: compute failed");
        std::vector<std::vector<float>> results;
        for (ggml_tensor* t : outputs) results.push_back(values_of(t));
        return results;
    }

    std::vector<float> run_one(ggml_tensor* output, const std::function<void()>& after_alloc = {}) {
        return run({output}, after_alloc)[0];
    }

    // Values of an allocated tensor (contiguous, F32 or F16) as floats.
    static std::vector<float> values_of(const ggml_tensor* t) {
        if (!ggml_is_contiguous(t)) throw std::invalid_argument("runner: output not contiguous");
        std::vector<uint8_t> bytes(ggml_nbytes(t));
        ggml_backend_tensor_get(t, bytes.data(), 0, bytes.size());
        std::vector<float> out(size_t(ggml_nelements(t)));
        if (t->type == GGML_TYPE_F32) {
            std::memcpy(out.data(), bytes.data(), bytes.size());
        } else {
            ggml_get_type_traits(t->type)->to_float(bytes.data(), out.data(), ggml_nelements(t));
        }
        return out;
    }

    static void set_values(ggml_tensor* t, const std::vector<float>& values) {
        std::vector<uint8_t> bytes(ggml_nbytes(t));
        const int64_t row = t->ne[0];
        ggml_quantize_init(t->type);
        ggml_quantize_chunk(t->type, values.data(), bytes.data(), 0, ggml_nelements(t) / row, row, nullptr);
        ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
    }

    // How many nodes of the computed graph ran on the device backend.
    int device_nodes() const {
        int n = 0;
        for (int i = 0; sched_ != nullptr && i < ggml_graph_n_nodes(graph_); ++i) {
            n += ggml_backend_sched_get_tensor_backend(sched_, ggml_graph_node(graph_, i)) == device_ ? 1 : 0;
        }
        return n;
    }

    // Whether the graph holds a node of operation `op`.
    bool graph_has(ggml_op op) const {
        for (int i = 0; i < ggml_graph_n_nodes(graph_); ++i) {
            if (ggml_graph_node(graph_, i)->op == op) return true;
        }
        return false;
    }

    static size_t count(std::initializer_list<int64_t> extents) {
        size_t n = 1;
        for (int64_t e : extents) n *= size_t(e);
        return n;
    }

private:
    static constexpr size_t kMaxNodes = 16384;
    struct Pending {
        ggml_tensor* tensor;
        std::vector<float> values;
    };
    ggml_context* data_ctx_ = nullptr;
    ggml_context* compute_ctx_ = nullptr;
    ggml_cgraph* graph_ = nullptr;
    ggml_backend_t device_ = nullptr;
    ggml_backend_t backend_ = nullptr;
    ggml_backend_buffer_t buffer_ = nullptr;
    ggml_gallocr_t allocator_ = nullptr;
    ggml_backend_sched_t sched_ = nullptr;
    std::vector<Pending> pending_;
};

// Uniform random values in [-scale, scale] (+ offset), reproducible by seed.
inline std::vector<float> random_values(size_t count, uint32_t seed, float scale = 1.0f, float offset = 0.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> out(count);
    for (float& v : out) v = dist(rng) + offset;
    return out;
}

// Largest absolute difference of two equally long value lists.
inline double max_abs_diff(const std::vector<float>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return 1e30;
    double worst = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = std::abs(double(a[i]) - b[i]);
        if (std::isnan(d)) return std::numeric_limits<double>::infinity();
        worst = std::max(worst, d);
    }
    return worst;
}

inline double max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
    return max_abs_diff(a, std::vector<double>(b.begin(), b.end()));
}
