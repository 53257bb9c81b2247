// One SAN-M block at the size of the SenseVoice and FunASR-Nano encoders
// (width 512, 4 heads, feed-forward 2048, memory kernel 11) on the CPU
// backend, for 10 s and 60 s of audio at 60 ms frames, beside ggml's bare
// matrix products of the block's shapes and types measured in the same run.
// The block is expected to reach at least 60% of their throughput.
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_common.h"
#include "blocks/sanm/sanm_block.h"

namespace {

constexpr int64_t kWidth = 512, kHeads = 4, kFeedForward = 2048, kKernel = 11, kHeadDim = kWidth / kHeads;

// The block's weights in one backend buffer: matrices in `matrix_type`, the
// memory kernel in F16, vectors in F32.
class BlockWeights {
public:
    BlockWeights(ggml_backend_t backend, ggml_type matrix_type) : store_(16) {
        const int64_t d = kWidth, f = kFeedForward;
        auralis::SanmBlockWeights& w = weights_;
        auto vec = [&](int64_t n, float offset) { return store_.add(GGML_TYPE_F32, {n}, 0.1f, offset); };
        auto mat = [&](int64_t in, int64_t out) { return store_.add(matrix_type, {in, out}, 0.03f, 0.0f); };
        w.norm_attn_weight = vec(d, 1.0f);
        w.norm_attn_bias = vec(d, 0.0f);
        w.qkv_weight = mat(d, 3 * d);
        w.qkv_bias = vec(3 * d, 0.0f);
        w.out_weight = mat(d, d);
        w.out_bias = vec(d, 0.0f);
        w.fsmn_weight = store_.add(GGML_TYPE_F16, {kKernel, 1, d}, 0.3f, 0.0f);
        w.norm_ffn_weight = vec(d, 1.0f);
        w.norm_ffn_bias = vec(d, 0.0f);
        w.fc1_weight = mat(d, f);
        w.fc1_bias = vec(f, 0.0f);
        w.fc2_weight = mat(f, d);
        w.fc2_bias = vec(d, 0.0f);
        store_.allocate(backend);
    }

    const auralis::SanmBlockWeights& weights() const { return weights_; }

private:
    bench::TensorStore store_;
    auralis::SanmBlockWeights weights_;
};

// Floating-point operations of the block's products (two per multiply-add):
// queries, keys and values, output, feed-forward, per-head scores and values.
double product_flops(int64_t t) {
    const double d = kWidth, f = kFeedForward, n = double(t);
    return 2.0 * n * d * 3.0 * d + 2.0 * n * d * d + 2.0 * 2.0 * n * d * f + 2.0 * 2.0 * n * n * d;
}

// The same products as bare ggml matrix products: the weight matrices in
// their type against F32 activations, and the per-head scores and values in
// F32, as one graph.
double products_seconds(ggml_backend_t backend, const auralis::SanmBlockWeights& w, int64_t t) {
    double flops = 0.0;
    return bench::time_encoder_products(
        backend,
        [&](bench::EncoderProducts& products) {
            for (ggml_tensor* matrix : {w.qkv_weight, w.out_weight, w.fc1_weight, w.fc2_weight})
                products.matrix(matrix, t);
            products.attention(kHeads, kHeadDim, t);
        },
        flops);
}

}  // namespace

int main() {
    ggml_backend_t backend = ggml_backend_cpu_init();
    if (backend == nullptr) {
        std::fprintf(stderr, "sanm_bench: no CPU backend\n");
        return 1;
    }
    for (ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        BlockWeights block(backend, type);
        auralis::SanmBlockContext c;
        c.n_heads = kHeads;
        c.d_model = kWidth;
        c.kernel_size = kKernel;
        c.use_flash = true;  // a single clip, as the encoders run it
        for (int threads : {2, 8}) {
            ggml_backend_cpu_set_n_threads(backend, threads);
            for (int64_t frames : {166, 1000}) {
                const double seconds =
                    bench::time_graph(backend, [&](ggml_context* ctx, std::vector<ggml_tensor*>& inputs) {
                        ggml_tensor* x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, kWidth, frames, 1);
                        ggml_set_input(x);
                        inputs.push_back(x);
                        return auralis::sanm_block(ctx, x, block.weights(), c);
                    });
                if (seconds <= 0.0) {
                    std::fprintf(stderr, "sanm_bench: the block graph could not be built\n");
                    ggml_backend_free(backend);
                    return 1;
                }
                const double baseline =
                    product_flops(frames) / products_seconds(backend, block.weights(), frames) / 1e9;
                const double memory_flops = 2.0 * double(frames) * kWidth * kKernel;
                const double achieved = (product_flops(frames) + memory_flops) / seconds / 1e9;
                const std::string label = std::string("sanm block ") + ggml_type_name(type) +
                                          " T=" + std::to_string(frames) + " threads=" + std::to_string(threads);
                bench::report_against_products(label, seconds, achieved, baseline, 0.6);
            }
        }
    }
    ggml_backend_free(backend);
    return 0;
}
