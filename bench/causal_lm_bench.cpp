// The causal language-model decoder at the geometry of a 0.6B audio-LLM
// decoder (width 1024, 28 layers, 16 query and 8 key/value heads of 128,
// feed-forward 3072) with an F16 key-value cache, on the CPU backend, with
// F16 and with Q8_0 matrices, on 2 and 8 threads. Every figure stands beside
// a baseline measured in the same run from ggml's bare matrix products over
// the same weights and cache:
//   - one decoding step at 512 and at 4096 cached positions against the
//     products of its weights with one column and of its attention over the
//     cache (target: at most 1.3 times their time);
//   - a 512-token prompt against the products of its weights with 512
//     columns (target: at least 0.6 of their rate);
//   - one step of a batch of 4 against one step of one sequence (target: at
//     most 2 times its time), with the products of the batched step beside
//     it.
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../engine/tests/graph_runner.h"
#include "bench_common.h"
#include "blocks/causal_lm/kv_cache.h"
#include "blocks/causal_lm/lm_blocks.h"
#include "blocks/graph.h"

namespace {

constexpr int64_t kHidden = 1024, kLayers = 28, kHeads = 16, kKvHeads = 8, kHeadDim = 128, kFeedForward = 3072;
constexpr int64_t kQWidth = kHeads * kHeadDim, kKvWidth = kKvHeads * kHeadDim;
constexpr int32_t kCacheRows = 4096, kPrompt = 512, kBatch = 4, kBatchRows = 512;

// The decoder's weights in one backend buffer: matrices in `type`, norms F32.
class Decoder {
public:
    Decoder(ggml_backend_t backend, ggml_type type) {
        ctx_ = ggml_init({ggml_tensor_overhead() * 16 * kLayers, nullptr, true});
        layers_.resize(kLayers);
        for (auralis::LmBlockWeights& w : layers_) {
            w.attn_norm = ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, kHidden);
            w.ffn_norm = ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, kHidden);
            w.q_norm = ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, kHeadDim);
            w.k_norm = ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, kHeadDim);
            w.wq = ggml_new_tensor_2d(ctx_, type, kHidden, kQWidth);
            w.wk = ggml_new_tensor_2d(ctx_, type, kHidden, kKvWidth);
            w.wv = ggml_new_tensor_2d(ctx_, type, kHidden, kKvWidth);
            w.wo = ggml_new_tensor_2d(ctx_, type, kQWidth, kHidden);
            w.gate_up = ggml_new_tensor_2d(ctx_, type, kHidden, 2 * kFeedForward);
            w.down = ggml_new_tensor_2d(ctx_, type, kFeedForward, kHidden);
        }
        buffer_ = ggml_backend_alloc_ctx_tensors(ctx_, backend);
        uint32_t seed = 1;
        for (ggml_tensor* t = ggml_get_first_tensor(ctx_); t != nullptr; t = ggml_get_next_tensor(ctx_, t)) {
            const bool vector = ggml_n_dims(t) == 1;
            GraphRunner::set_values(
                t, random_values(size_t(ggml_nelements(t)), ++seed, vector ? 0.1f : 0.03f, vector ? 1.0f : 0.0f));
        }
    }
    ~Decoder() {
        ggml_backend_buffer_free(buffer_);
        ggml_free(ctx_);
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    bool ok() const { return buffer_ != nullptr; }
    const auralis::LmBlockWeights& layer(int64_t l) const { return layers_[size_t(l)]; }

private:
    ggml_context* ctx_ = nullptr;
    ggml_backend_buffer_t buffer_ = nullptr;
    std::vector<auralis::LmBlockWeights> layers_;
};

auralis::LmHparams hparams() {
    auralis::LmHparams h;
    h.n_head = kHeads;
    h.n_head_kv = kKvHeads;
    h.head_dim = kHeadDim;
    h.n_ctx_orig = 32768;
    h.rms_norm_eps = 1e-6f;
    h.rope_theta = 1000000.0f;
    return h;
}

// One graph to time: its builder adds nodes and names the inputs with their
// values; the graph is allocated once and computed a few times.
class TimedGraph {
public:
    TimedGraph() {
        const size_t nodes = 16384;
        ctx_ = ggml_init({ggml_tensor_overhead() * nodes + ggml_graph_overhead_custom(nodes, false), nullptr, true});
        graph_ = ggml_new_graph_custom(ctx_, nodes, false);
    }
    ~TimedGraph() { ggml_free(ctx_); }
    TimedGraph(const TimedGraph&) = delete;
    TimedGraph& operator=(const TimedGraph&) = delete;

    ggml_context* ctx() { return ctx_; }
    ggml_cgraph* graph() { return graph_; }

    ggml_tensor* input(ggml_type type, std::initializer_list<int64_t> extents, std::vector<uint8_t> bytes = {}) {
        int64_t ne[4] = {1, 1, 1, 1};
        int dims = 0;
        for (int64_t e : extents) ne[dims++] = e;
        ggml_tensor* t = ggml_new_tensor(ctx_, type, dims, ne);
        ggml_set_input(t);
        ggml_set_output(t);  // so that no node of the graph reuses its memory between runs
        if (bytes.empty()) {
            std::vector<float> values = random_values(size_t(ggml_nelements(t)), uint32_t(inputs_.size()) + 100);
            bytes.resize(ggml_nbytes(t));
            std::memcpy(bytes.data(), values.data(), bytes.size());
        }
        inputs_.push_back({t, std::move(bytes)});
        return t;
    }

    // The best compute time of `repeats` runs after one warm-up, or -1 when
    // the graph could not be built or allocated.
    double seconds(ggml_backend_t backend, ggml_tensor* out, int repeats) {
        if (out == nullptr) return -1.0;
        ggml_build_forward_expand(graph_, out);
        ggml_gallocr_t allocator = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
        double best = -1.0;
        if (ggml_gallocr_alloc_graph(allocator, graph_)) {
            for (const Input& in : inputs_) ggml_backend_tensor_set(in.tensor, in.bytes.data(), 0, in.bytes.size());
            best = bench::best_of(repeats, [&] { ggml_backend_graph_compute(backend, graph_); });
        }
        ggml_gallocr_free(allocator);
        return best;
    }

    // Adds a node to the graph without making it the output.
    void keep(ggml_tensor* t) { ggml_build_forward_expand(graph_, t); }

private:
    struct Input {
        ggml_tensor* tensor;
        std::vector<uint8_t> bytes;
    };
    ggml_context* ctx_ = nullptr;
    ggml_cgraph* graph_ = nullptr;
    std::vector<Input> inputs_;
};

template <class T>
std::vector<uint8_t> bytes_of(const std::vector<T>& values) {
    std::vector<uint8_t> out(values.size() * sizeof(T));
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

// n_kv columns for each of `rows` query rows: the first `visible` 0, the rest -inf.
std::vector<uint8_t> mask_bytes(int64_t n_kv, int64_t rows, const std::function<int64_t(int64_t)>& visible) {
    std::vector<ggml_fp16_t> mask(size_t(n_kv * rows));
    for (int64_t r = 0; r < rows; ++r) {
        for (int64_t c = 0; c < n_kv; ++c) {
            mask[size_t(r * n_kv + c)] = ggml_fp32_to_fp16(c < visible(r) ? 0.0f : -INFINITY);
        }
    }
    return bytes_of(mask);
}

double step_seconds(ggml_backend_t backend, const Decoder& d, const auralis::LmKvCache& cache, int32_t n_kv) {
    TimedGraph g;
    ggml_tensor* x = g.input(GGML_TYPE_F32, {kHidden, 1});
    ggml_tensor* mask = g.input(GGML_TYPE_F16, {n_kv, 1}, mask_bytes(n_kv, 1, [&](int64_t) { return n_kv; }));
    ggml_tensor* position = g.input(GGML_TYPE_I32, {1}, bytes_of(std::vector<int32_t>{n_kv - 1}));
    ggml_tensor* row = g.input(GGML_TYPE_I64, {1}, bytes_of(std::vector<int64_t>{n_kv - 1}));
    const auralis::LmBlockInputs in{.mask = mask, .positions = position, .rows = row, .n_kv = n_kv};
    for (int64_t l = 0; l < kLayers && x != nullptr; ++l) {
        x = auralis::block_step(g.ctx(), g.graph(), x, d.layer(l), hparams(), cache, int32_t(l), in, true);
    }
    return g.seconds(backend, x, 5);
}

double batched_step_seconds(ggml_backend_t backend, const Decoder& d, const auralis::LmKvCache& cache, int32_t n_kv) {
    TimedGraph g;
    ggml_tensor* x = g.input(GGML_TYPE_F32, {kHidden, kBatch});
    ggml_tensor* mask =
        g.input(GGML_TYPE_F16, {n_kv, 1, 1, kBatch}, mask_bytes(n_kv, kBatch, [&](int64_t) { return n_kv; }));
    ggml_tensor* positions = g.input(GGML_TYPE_I32, {kBatch}, bytes_of(std::vector<int32_t>(kBatch, n_kv - 1)));
    ggml_tensor* rows = g.input(GGML_TYPE_I64, {1, kBatch}, bytes_of(std::vector<int64_t>(kBatch, n_kv - 1)));
    const auralis::LmBlockInputs in{.mask = mask, .positions = positions, .rows = rows, .n_kv = n_kv, .B = kBatch};
    for (int64_t l = 0; l < kLayers && x != nullptr; ++l) {
        x = auralis::block_step_batched(g.ctx(), g.graph(), x, d.layer(l), hparams(), cache, int32_t(l), in, true);
    }
    return g.seconds(backend, x, 5);
}

double prefill_seconds(ggml_backend_t backend, const Decoder& d, const auralis::LmKvCache& cache) {
    TimedGraph g;
    ggml_tensor* x = g.input(GGML_TYPE_F32, {kHidden, kPrompt});
    ggml_tensor* mask =
        g.input(GGML_TYPE_F16, {kPrompt, kPrompt}, mask_bytes(kPrompt, kPrompt, [](int64_t r) { return r + 1; }));
    std::vector<int32_t> count(kPrompt);
    for (int32_t i = 0; i < kPrompt; ++i) count[size_t(i)] = i;
    ggml_tensor* positions = g.input(GGML_TYPE_I32, {kPrompt}, bytes_of(count));
    const auralis::LmBlockInputs in{.mask = mask, .positions = positions, .T = kPrompt};
    auralis::LmBlockOptions options;
    for (int64_t l = 0; l < kLayers && x != nullptr; ++l) {
        x = auralis::block_prefill(g.ctx(), g.graph(), x, d.layer(l), hparams(), cache, int32_t(l), in, options);
    }
    return g.seconds(backend, x, 1);
}

// The six weight products of every layer with `columns` columns each, and
// their floating-point operations (two per multiply-add). The products of
// one input width share one input, as a block's products share activations.
double weight_products_seconds(ggml_backend_t backend, const Decoder& d, int64_t columns, int repeats, double* flops,
                               const std::function<void(TimedGraph&, int64_t)>& add_per_layer = {}) {
    TimedGraph g;
    *flops = 0.0;
    std::map<int64_t, ggml_tensor*> inputs;
    auto input_of_width = [&](int64_t width) {
        ggml_tensor*& input = inputs[width];
        if (input == nullptr) input = g.input(GGML_TYPE_F32, {width, columns});
        return input;
    };
    ggml_tensor* last = nullptr;
    for (int64_t l = 0; l < kLayers; ++l) {
        const auralis::LmBlockWeights& w = d.layer(l);
        for (ggml_tensor* weight : {w.wq, w.wk, w.wv, w.wo, w.gate_up, w.down}) {
            last = auralis::mul_mat_f32(g.ctx(), weight, input_of_width(weight->ne[0]));
            g.keep(last);
            *flops += 2.0 * double(ggml_nelements(weight)) * double(columns);
        }
        if (add_per_layer) add_per_layer(g, l);
    }
    return g.seconds(backend, last, repeats);
}

// A step's products: the weights with one column per sequence of the
// cache, and per layer and sequence the scores of two query heads per
// key/value head over n_kv cached keys and their weighted sum over as many
// cached values, read from the cache in place.
double step_products_seconds(ggml_backend_t backend, const Decoder& d, const auralis::LmKvCache& cache, int32_t n_kv) {
    double flops = 0.0;
    const size_t row = ggml_row_size(cache.k->type, kKvWidth), element = ggml_type_size(cache.k->type);
    const size_t sequence = size_t(cache.n_ctx) * row;
    const int64_t group = kHeads / kKvHeads, n_seq = cache.n_seq;
    return weight_products_seconds(backend, d, n_seq, 5, &flops, [&](TimedGraph& g, int64_t l) {
        const size_t offset = size_t(l) * size_t(n_seq) * sequence;
        ggml_tensor* keys =
            ggml_view_4d(g.ctx(), cache.k, kHeadDim, n_kv, kKvHeads, n_seq, row, kHeadDim * element, sequence, offset);
        ggml_tensor* values = ggml_view_4d(g.ctx(), cache.v, n_kv, kHeadDim, kKvHeads, n_seq, size_t(n_kv) * element,
                                           size_t(n_kv) * kHeadDim * element, sequence, offset);
        g.keep(ggml_mul_mat(g.ctx(), keys, g.input(GGML_TYPE_F32, {kHeadDim, group, kKvHeads, n_seq})));
        g.keep(ggml_mul_mat(g.ctx(), values, g.input(GGML_TYPE_F32, {n_kv, group, kKvHeads, n_seq})));
    });
}

void report_step(const std::string& label, double seconds, double products) {
    bench::report(label + " products", products * 1e3, "ms");
    bench::report(label, seconds * 1e3, "ms", products * 1e3);
    bench::report_target(label + " vs products", seconds / products, 1.3, true);
}

bool run(ggml_backend_t backend, ggml_type type, const auralis::LmKvCache& cache, const auralis::LmKvCache& batched) {
    Decoder decoder(backend, type);
    if (!decoder.ok()) return false;
    for (int threads : {2, 8}) {
        ggml_backend_cpu_set_n_threads(backend, threads);
        const std::string tag = std::string(ggml_type_name(type)) + " threads=" + std::to_string(threads);
        double one_step = 0.0;
        for (int32_t n_kv : {kBatchRows, kCacheRows}) {
            const double seconds = step_seconds(backend, decoder, cache, n_kv);
            if (seconds <= 0.0) return false;
            if (n_kv == kBatchRows) one_step = seconds;
            report_step("step " + tag + " n_kv=" + std::to_string(n_kv), seconds,
                        step_products_seconds(backend, decoder, cache, n_kv));
        }

        const double prefill = prefill_seconds(backend, decoder, cache);
        if (prefill <= 0.0) return false;
        double product_flops = 0.0;
        const double products = weight_products_seconds(backend, decoder, kPrompt, 1, &product_flops);
        const double attention_flops = 2.0 * double(kPrompt) * double(kPrompt) * double(kHeadDim * kHeads) * kLayers;
        const double baseline = product_flops / products / 1e9;
        const double achieved = (product_flops + attention_flops) / prefill / 1e9;
        const std::string label = "prefill " + tag + " T=" + std::to_string(kPrompt);
        bench::report(label + " time", prefill * 1e3, "ms");
        bench::report(label + " products", baseline, "GFLOP/s");
        bench::report(label, achieved, "GFLOP/s", baseline);
        bench::report_target(label + " vs products", achieved / baseline, 0.6, false);

        const double batch = batched_step_seconds(backend, decoder, batched, kBatchRows);
        if (batch <= 0.0) return false;
        const std::string batch_label = "batched step " + tag + " B=" + std::to_string(kBatch);
        bench::report(batch_label + " products", step_products_seconds(backend, decoder, batched, kBatchRows) * 1e3,
                      "ms");
        bench::report(batch_label, batch * 1e3, "ms", one_step * 1e3);
        bench::report_target(batch_label + " vs one step", batch / one_step, 2.0, true);
    }
    return true;
}

}  // namespace

int main() {
    ggml_backend_t backend = ggml_backend_cpu_init();
    if (backend == nullptr) {
        std::fprintf(stderr, "causal_lm_bench: no CPU backend\n");
        return 1;
    }
    auralis::LmKvCache cache, batched;
    bool ok =
        auralis::kv_init(cache, backend, kCacheRows, kKvHeads, kHeadDim, kLayers, GGML_TYPE_F16) &&
        auralis::kv_init_batched(batched, backend, kBatchRows, kKvHeads, kHeadDim, kLayers, kBatch, GGML_TYPE_F16);
    for (ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) ok = ok && run(backend, type, cache, batched);
    if (!ok) std::fprintf(stderr, "causal_lm_bench: a decoder graph could not be built or allocated\n");
    auralis::kv_cache_free(batched);
    auralis::kv_cache_free(cache);
    ggml_backend_free(backend);
    return ok ? 0 : 1;
}
