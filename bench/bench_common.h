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
#include "blocks/causal_lm/lm_records.h"
#include "family/audio_llm/audio_llm_batch.h"
#include "family/audio_llm/lm_batched_clips.h"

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

// The peak resident memory of the process since the start or the last
// reset_peak_memory, in MB. A benchmark resets it once its own scaffolding
// (timing copies of the weights, generated inputs) is gone, so the figure is
// the engine's.
double peak_resident_mb();
void reset_peak_memory();

// The command line of the long benchmarks: "--only SECTION" runs one of
// their sections, "--threads N" one thread count in place of 2 and 8,
// "--batch B" one batch size in place of 1, 4 and 8. Each section reports as
// soon as it is measured, so one cut short still leaves its figures.
struct Selection {
    std::string only;
    std::vector<int32_t> threads{2, 8};
    std::vector<int32_t> batches{1, 4, 8};
    bool wants(const std::string& section) const { return only.empty() || only == section; }
};
Selection parse_selection(int argc, char** argv);

// A model file loaded on the CPU backend through the public API; null when
// it does not load.
auralis_model* load_on_cpu(const std::string& path);

// A session on `model` computing on `threads` threads; null when it cannot
// be made.
auralis_session* open_session(auralis_model* model, int32_t threads);

// Runs of one clip on a session after a warm-up: the fastest of `repeats`
// whole runs with its own front-end and encoder times, in seconds.
struct RunTimes {
    double seconds = 0.0, frontend_seconds = 0.0, encode_seconds = 0.0;
};
RunTimes time_runs(auralis_session* session, const std::vector<float>& pcm, int repeats);

// Prints a run's figures: its time, its front end, its encoder's rate against
// the bare products of `flops` floating-point operations that took
// `products_seconds` (target: `encoder_target` of their rate), and the front
// end's share of the run (target: at most `frontend_share`).
void report_run(const std::string& label, const RunTimes& times, double flops, double products_seconds,
                double encoder_target, double frontend_share);

// bench/ in the cache folder, for large generated inputs; made when missing.
std::string cache_folder();

// Makes `path` in the cache folder unless it exists: `write` fills the file
// it is given (renamed to `path` once complete) in a child process, so that
// the writer's memory stays out of this process's peak.
std::string cached_file(const std::string& name, const std::function<void(const std::string&)>& write);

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

// Builds a graph of at most `nodes` tensors with `build`, allocates it on the
// backend, fills its inputs and returns the best compute time of a few runs;
// -1 when build gives null.
double time_graph(ggml_backend_t backend, const GraphBuild& build, size_t nodes = 8192);

// One node that depends on every tensor of `products` (the sum of their first
// elements), so that a timed graph computes them all.
ggml_tensor* depend_on_all(ggml_context* ctx, const std::vector<ggml_tensor*>& products);

// An F32 input [ne0, ne1] of a timed graph.
ggml_tensor* new_input(ggml_context* ctx, std::vector<ggml_tensor*>& inputs, int64_t ne0, int64_t ne1);

// The bare products of an encoder's shapes, added to a timed graph one by
// one with their floating-point operations counted: the baseline an
// encoder's rate is measured against.
class EncoderProducts {
public:
    EncoderProducts(ggml_context* ctx, std::vector<ggml_tensor*>& inputs) : ctx_(ctx), inputs_(inputs) {}
    // weight × [in, columns] at F32 precision, the weight's extents before
    // its last merged into `in` (a convolution kernel as its im2col product).
    void matrix(ggml_tensor* weight, int64_t columns);
    // One self-attention over `frames` frames: per head the scores
    // [frames, frames] of keys and queries [head_dim, frames], and the values
    // they weigh.
    void attention(int64_t heads, int64_t head_dim, int64_t frames);
    // One node that depends on every product.
    ggml_tensor* all() const { return depend_on_all(ctx_, products_); }
    double flops() const { return flops_; }

private:
    ggml_tensor* head_input(int64_t heads, int64_t ne0, int64_t ne1);
    ggml_context* ctx_;
    std::vector<ggml_tensor*>& inputs_;
    std::vector<ggml_tensor*> products_;
    double flops_ = 0.0;
};

// The best time of the products `add` puts into an EncoderProducts; `flops`
// receives their floating-point operations.
double time_encoder_products(ggml_backend_t backend, const std::function<void(EncoderProducts&)>& add, double& flops);

// The best time of the bare matrix products weights[i] x [ne0 of weights[i],
// columns[i]] in one graph, at F32 precision: the baseline a block's rate
// is measured against.
double time_products(ggml_backend_t backend, const std::vector<ggml_tensor*>& weights,
                     const std::vector<int64_t>& columns);

// Seconds (best of five) for out = W x on the CPU backend: W [in, out] of
// `type`, x F32 [in, columns], on `threads` threads.
double matmul_seconds(ggml_type type, int64_t in, int64_t out, int64_t columns, int32_t threads);

// One product W [in, out] x [in, columns], `count` times in a graph.
struct Product {
    ggml_type type;
    int64_t in, out, columns, count;
    double flops() const { return 2.0 * double(in) * double(out) * double(columns) * double(count); }
};

double total_flops(const std::vector<Product>& products);

// The best time of all the products in one graph on the CPU.
double products_seconds(const std::vector<Product>& products, int32_t threads);

// The geometry of a decoder-only language model's blocks and head.
struct LmShape {
    int64_t hidden = 0, layers = 0, heads = 0, kv_heads = 0, head_dim = 0, ffn = 0, vocab = 0;
    ggml_type matrix_type = GGML_TYPE_Q8_0;
};

// The decoder's products for T new tokens of each of B sequences over n_kv
// cached positions each, the head on one row per sequence: per layer the
// query and output projections, the key and value projections, the packed
// gate and up, the down projection, and the scores and weighted sum of every
// query head over the F16 cache. The attention of the B sequences counts as
// products of B times the columns: the same arithmetic in a graph of fewer
// nodes.
std::vector<Product> lm_decoder_products(const LmShape& s, int64_t T, int64_t n_kv, int64_t B = 1);

// The inputs and the output of a graph that decodes one token of each of B
// sequences: ids I32 [B], positions I32 [B], cache rows I64 [B], mask F16
// [n_kv x B], argmax I32 [B].
struct StepTensors {
    ggml_tensor* ids = nullptr;
    ggml_tensor* positions = nullptr;
    ggml_tensor* rows = nullptr;
    ggml_tensor* mask = nullptr;
    ggml_tensor* argmax = nullptr;
};

// The best of five steps of B sequences, each at the last of n_kv cache
// rows with all of them visible; `compute` runs the allocated graph.
double time_steps(const StepTensors& t, int32_t B, int32_t n_kv, const std::function<void()>& compute);

// An audio-LLM's batched graph pair on one of its sessions, timed as the
// engine runs them: built in a fresh compute context, allocated on the
// session's scheduler over `backends`, uploaded and computed.
struct LmBatchRig {
    auralis::SessionCore& session;
    const std::vector<ggml_backend_t>& backends;
    auralis::LmBatchedBuilders build;
};

// The best of two batched prefills of the prompts laid out in `prompts`
// (the longest audio span `T_audio`) into `kv`, one sequence per prompt.
double time_batched_prefill(const LmBatchRig& rig, const auralis::LmKvCache& kv, const auralis::BatchedPrompts& prompts,
                            int32_t T_audio);

// The best of five batched steps of S sequences over n_kv rows of `kv`.
double time_batched_step(const LmBatchRig& rig, const auralis::LmKvCache& kv, int32_t n_kv, int32_t S);

// A 16 kHz clip of a 220 Hz tone whose loudness varies three times a second.
std::vector<float> speech_like_clip(double seconds);

}  // namespace bench
