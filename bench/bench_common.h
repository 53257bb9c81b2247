// Shared pieces of the benchmark programs: a clock, repeated timing, one way
// of printing a figure beside its baseline so every program reads alike, and
// the timing of ggml graphs over random weights.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "auralis.h"

namespace bench {

// Seconds on a monotonic clock.
double now_seconds();

// Runs `work` once to warm up, then `repeats` times; returns the best time.
double best_of(int repeats, const std::function<void()>& work);

// Prints "name: value unit" and, when baseline > 0, the ratio value/baseline.
void report(const std::string& name, double value, const std::string& unit, double baseline = 0.0);

// Prints a target line: whether `value` meets `limit` (at most or at least).
void report_target(const std::string& name, double value, double limit, bool at_most);

// The lines of a block measured against ggml's bare matrix products of its
// shapes: its time, the products' rate, its own rate with the ratio, and
// whether the ratio reaches `target`. Rates in GFLOP/s.
void report_against_products(const std::string& label, double seconds, double achieved, double baseline, double target);

// A speech-like test clip at 16 kHz: a 220 Hz tone whose loudness swells
// three times a second.
std::vector<float> speech_like_clip(double seconds);

// A model file loaded on the CPU backend through the public API; null when
// it does not load.
auralis_model* load_on_cpu(const std::string& path);

// A session on `model` computing on `threads` threads; null when it cannot
// be made.
auralis_session* open_session(auralis_model* model, int32_t threads);

// The process's peak resident memory in MB.
double peak_rss_mb();

// The cache folder for large generated inputs (outside the repository).
std::string cache_folder();

// Uniform random values in [-scale, scale] (+ offset), reproducible by seed.
std::vector<float> random_values(size_t count, uint32_t seed, float scale, float offset = 0.0f);

// Writes `values` into an allocated tensor, converted to its type.
void upload(ggml_tensor* t, const std::vector<float>& values);

// Weights of random values in one backend buffer: describe them with add(),
// then allocate() them once.
class TensorStore {
public:
    explicit TensorStore(size_t max_tensors);
    ~TensorStore();
    TensorStore(const TensorStore&) = delete;
    TensorStore& operator=(const TensorStore&) = delete;

    // A tensor that allocate() fills with values in [-scale, scale] + offset.
    ggml_tensor* add(ggml_type type, std::initializer_list<int64_t> extents, float scale, float offset);
    void allocate(ggml_backend_t backend);

private:
    struct Pending {
        ggml_tensor* tensor;
        float scale, offset;
    };
    ggml_context* ctx_ = nullptr;
    ggml_backend_buffer_t buffer_ = nullptr;
    std::vector<Pending> pending_;
};

// What a timed graph is built from: the builder adds nodes to the context and
// appends every input it wants filled with random values.
using GraphBuild = std::function<ggml_tensor*(ggml_context*, std::vector<ggml_tensor*>& inputs)>;

// Builds a graph with `build`, allocates it on the backend, fills its inputs
// and returns the best compute time of a few runs; -1 when build gives null.
double time_graph(ggml_backend_t backend, const GraphBuild& build);

// One node that depends on every tensor of `products` (the sum of their first
// elements), so that a timed graph computes them all.
ggml_tensor* depend_on_all(ggml_context* ctx, const std::vector<ggml_tensor*>& products);

// An F32 input [ne0, ne1] of a timed graph.
ggml_tensor* new_input(ggml_context* ctx, std::vector<ggml_tensor*>& inputs, int64_t ne0, int64_t ne1);

}  // namespace bench
