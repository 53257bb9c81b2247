// The matrix products of one conformer layer at Parakeet size (width 1024,
// feed-forward 4096, 126 frames) with the weights in the CPU backend's plain
// buffer and in its repacking buffer (CPU_REPACK, tiled layouts for its
// faster products), per weight type that ggml repacks on this processor, on
// 2 and 8 threads. Plain and repacked runs alternate, three rounds, best of
// each. Prints the repacked time against the plain one (below 1: faster).
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "bench_common.h"
#include "runtime/weight_repack.h"

namespace {

constexpr int64_t kWidth = 1024, kFeedForward = 4096, kFrames = 126;

// The layer's matrices of one type in one buffer of `buft`.
class LayerMatrices {
public:
    LayerMatrices(ggml_backend_buffer_type_t buft, ggml_type type) {
        ctx_ = ggml_init({ggml_tensor_overhead() * 16, nullptr, true});
        auto add = [&](int64_t in, int64_t out, int count) {
            for (int i = 0; i < count; ++i) weights.push_back(ggml_new_tensor_2d(ctx_, type, in, out));
        };
        add(kWidth, kWidth, 5);  // attention projections
        add(kWidth, kFeedForward, 2);
        add(kFeedForward, kWidth, 2);
        buffer_ = ggml_backend_alloc_ctx_tensors_from_buft(ctx_, buft);
        uint32_t seed = 1;
        for (ggml_tensor* w : weights) bench::upload(w, bench::random_values(size_t(ggml_nelements(w)), ++seed, 0.05f));
    }
    ~LayerMatrices() {
        ggml_backend_buffer_free(buffer_);
        ggml_free(ctx_);
    }
    LayerMatrices(const LayerMatrices&) = delete;
    LayerMatrices& operator=(const LayerMatrices&) = delete;

    std::vector<ggml_tensor*> weights;

private:
    ggml_context* ctx_ = nullptr;
    ggml_backend_buffer_t buffer_ = nullptr;
};

bool repacked_on_this_processor(ggml_type type) {
    ggml_context* ctx = ggml_init({ggml_tensor_overhead(), nullptr, true});
    const bool repacks = auralis::repacks_for_products(ggml_new_tensor_2d(ctx, type, kWidth, kWidth));
    ggml_free(ctx);
    return repacks;
}

}  // namespace

int main() {
    ggml_backend_buffer_type_t repack = auralis::cpu_repack_buffer_type();
    if (repack == nullptr) {
        std::fprintf(stderr, "cpu_repack_bench: this ggml offers no repacking buffer\n");
        return 1;
    }
    ggml_backend_t backend = ggml_backend_cpu_init();
    const std::vector<int64_t> columns(9, kFrames);
    for (ggml_type type : {GGML_TYPE_Q4_0, GGML_TYPE_Q4_K, GGML_TYPE_IQ4_NL, GGML_TYPE_Q8_0}) {
        const std::string name = ggml_type_name(type);
        if (!repacked_on_this_processor(type)) {
            std::printf("%s: not repacked on this processor\n", name.c_str());
            continue;
        }
        LayerMatrices plain(ggml_backend_cpu_buffer_type(), type), tiled(repack, type);
        for (int threads : {2, 8}) {
            ggml_backend_cpu_set_n_threads(backend, threads);
            double best_plain = std::numeric_limits<double>::infinity(), best_tiled = best_plain;
            for (int round = 0; round < 3; ++round) {
                best_plain = std::min(best_plain, bench::time_products(backend, plain.weights, columns));
                best_tiled = std::min(best_tiled, bench::time_products(backend, tiled.weights, columns));
            }
            const std::string label = name + " layer products, " + std::to_string(threads) + " threads";
            bench::report(label + ", plain (baseline)", best_plain * 1e3, "ms");
            bench::report(label + ", repacked", best_tiled * 1e3, "ms", best_plain * 1e3);
        }
    }
    ggml_backend_free(backend);
    return 0;
}
