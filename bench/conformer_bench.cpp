// One conformer layer at Parakeet size (width 1024, 8 heads, feed-forward
// 4096, kernel 9) on the CPU backend, beside ggml's own matrix-product
// throughput for the layer's weight shapes measured in the same run. The
// layer is expected to reach at least 60% of that throughput.
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench_common.h"
#include "blocks/conformer/conformer_block.h"
#include "blocks/conformer/conv_switches.h"

namespace {

// kWidth must stay a multiple of kHeads, because the head width is their quotient (1024 / 8 = 128)
// and sizes both position biases.
constexpr int64_t kWidth = 1024, kHeads = 8, kFeedForward = 4096, kKernel = 9;

// The layer's weights in one backend buffer: matrices in `matrix_type`,
// convolution kernels in F16, vectors in F32.
class LayerWeights {
public:
    // Every weight is added to the store before the single allocate call at the end, so a new one
    // belongs above that call. Offset 1 goes to the norm and batch-norm scales, offset 0 to biases
    // and matrices.
    LayerWeights(ggml_backend_t backend, ggml_type matrix_type) : store_(64) {
        const int64_t d = kWidth, f = kFeedForward, hd = kWidth / kHeads;
        auto& w = weights_;
        auto vec = [&](ggml_tensor*& slot, int64_t n, float offset) { slot = make(GGML_TYPE_F32, {n}, 0.1f, offset); };
        auto mat = [&](ggml_tensor*& slot, int64_t in, int64_t out) {
            slot = make(matrix_type, {in, out}, 0.03f, 0.0f);
        };
        vec(w.norm_ff1_weight, d, 1.0f);
        vec(w.norm_ff1_bias, d, 0.0f);
        mat(w.ff1_linear1_weight, d, f);
        vec(w.ff1_linear1_bias, f, 0.0f);
        mat(w.ff1_linear2_weight, f, d);
        vec(w.ff1_linear2_bias, d, 0.0f);
        vec(w.norm_attn_weight, d, 1.0f);
        vec(w.norm_attn_bias, d, 0.0f);
        mat(w.linear_q_weight, d, d);
        vec(w.linear_q_bias, d, 0.0f);
        mat(w.linear_k_weight, d, d);
        vec(w.linear_k_bias, d, 0.0f);
        mat(w.linear_v_weight, d, d);
        vec(w.linear_v_bias, d, 0.0f);
        mat(w.linear_out_weight, d, d);
        vec(w.linear_out_bias, d, 0.0f);
        mat(w.linear_pos_weight, d, d);
        w.pos_bias_u = make(GGML_TYPE_F32, {hd, kHeads}, 0.1f, 0.0f);
        w.pos_bias_v = make(GGML_TYPE_F32, {hd, kHeads}, 0.1f, 0.0f);
        vec(w.norm_conv_weight, d, 1.0f);
        vec(w.norm_conv_bias, d, 0.0f);
        // The convolution kernels stay F16 whatever matrix_type is, so the runs of different types
        // differ only in the matrices made by mat. The first pointwise kernel yields 2 * d
        // channels, while the depthwise and second pointwise kernels take d, so the block has to
        // halve them in between.
        w.pointwise1_weight = make(GGML_TYPE_F16, {1, d, 2 * d}, 0.03f, 0.0f);
        vec(w.pointwise1_bias, 2 * d, 0.0f);
        w.depthwise_weight = make(GGML_TYPE_F16, {kKernel, 1, d}, 0.3f, 0.0f);
        vec(w.depthwise_bias, d, 0.0f);
        w.pointwise2_weight = make(GGML_TYPE_F16, {1, d, d}, 0.03f, 0.0f);
        vec(w.pointwise2_bias, d, 0.0f);
        vec(w.batch_norm_scale, d, 1.0f);
        vec(w.batch_norm_shift, d, 0.0f);
        vec(w.norm_ff2_weight, d, 1.0f);
        vec(w.norm_ff2_bias, d, 0.0f);
        mat(w.ff2_linear1_weight, d, f);
        vec(w.ff2_linear1_bias, f, 0.0f);
        mat(w.ff2_linear2_weight, f, d);
        vec(w.ff2_linear2_bias, d, 0.0f);
        vec(w.norm_out_weight, d, 1.0f);
        vec(w.norm_out_bias, d, 0.0f);
        store_.allocate(backend);
    }

    const auralis::ConformerLayerWeights& weights() const { return weights_; }

private:
    ggml_tensor* make(ggml_type type, std::initializer_list<int64_t> extents, float scale, float offset) {
        return store_.add(type, extents, scale, offset);
    }

    bench::TensorStore store_;
    auralis::ConformerLayerWeights weights_;
};

// Floating-point operations of the layer's matrix products (two per
// multiply-add), attention scores and depthwise convolution included.
double layer_flops(int64_t t) {
    // p counts the relative offsets from -(t - 1) to t - 1: 125 frames give 249.
    const double d = kWidth, f = kFeedForward, p = 2.0 * double(t) - 1.0, n = double(t);
    // Two feed-forwards of two d by f matrices each; at 125 frames that is 4.19 GFLOP, the largest
    // share of the layer.
    const double feed_forward = 2.0 * (2.0 * n * d * f * 2.0);
    const double projections = 4.0 * 2.0 * n * d * d + 2.0 * p * d * d;
    // Content scores, position scores and the weighted sum of the values. The head count cancels
    // out: kHeads heads of width d / kHeads cost as much as one of width d.
    const double scores = 2.0 * n * n * d + 2.0 * n * p * d + 2.0 * n * n * d;
    // The depthwise term has a single factor d, since each channel is convolved only with its own
    // kernel of kKernel taps.
    const double conv = 2.0 * n * d * 2.0 * d + 2.0 * n * d * d + 2.0 * n * d * double(kKernel);
    return feed_forward + projections + scores + conv;
}

// The same weight shapes as plain matrix products of ggml, and their flops.
double matmul_seconds(ggml_backend_t backend, const auralis::ConformerLayerWeights& w, int64_t t, double* flops) {
    *flops = 0.0;
    const int64_t p = 2 * t - 1;
    struct Product {
        ggml_tensor* weight;
        int64_t in, columns;
        bool reshape;
    };
    // Attention scores and the depthwise convolution are left out, as they have no weight matrix
    // to multiply by. `in` must equal the weight's first extent after any reshape, or ggml_mul_mat
    // rejects the shapes.
    const std::vector<Product> products = {
        {w.ff1_linear1_weight, kWidth, t, false}, {w.ff1_linear2_weight, kFeedForward, t, false},
        {w.ff2_linear1_weight, kWidth, t, false}, {w.ff2_linear2_weight, kFeedForward, t, false},
        {w.linear_q_weight, kWidth, t, false},    {w.linear_k_weight, kWidth, t, false},
        {w.linear_v_weight, kWidth, t, false},    {w.linear_out_weight, kWidth, t, false},
        {w.linear_pos_weight, kWidth, p, false},  {w.pointwise1_weight, kWidth, t, true},
        {w.pointwise2_weight, kWidth, t, true}};
    // Each weight element takes part in one multiply-add per input column.
    for (const Product& pr : products) *flops += 2.0 * double(ggml_nelements(pr.weight)) * double(pr.columns);
    return bench::time_graph(backend, [&](ggml_context* ctx, std::vector<ggml_tensor*>& inputs) {
        std::vector<ggml_tensor*> outputs;
        for (const Product& pr : products) {
            // A pointwise kernel is a matrix with a leading extent of 1: {1, 1024, 2048} becomes
            // 1024 by 2048. The reshape is a view of the same data, so the product reads the
            // layer's own weights.
            ggml_tensor* weight =
                pr.reshape ? ggml_reshape_2d(ctx, pr.weight, pr.in, ggml_nelements(pr.weight) / pr.in) : pr.weight;
            outputs.push_back(ggml_mul_mat(ctx, weight, bench::new_input(ctx, inputs, pr.in, pr.columns)));
        }
        // A ggml graph is built backwards from its output, so a product that the returned tensor
        // did not depend on would go untimed.
        return bench::depend_on_all(ctx, outputs);
    });
}

}  // namespace

int main() {
    ggml_backend_t backend = ggml_backend_cpu_init();
    if (backend == nullptr) {
        std::fprintf(stderr, "conformer_bench: no CPU backend\n");
        return 1;
    }
    for (ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_Q4_K}) {
        // One set of weights per type serves both thread counts and both lengths.
        LayerWeights layer(backend, type);
        for (int threads : {2, 8}) {
            // The setting stays on the backend, so the layer and its baseline run with the same
            // number of threads.
            ggml_backend_cpu_set_n_threads(backend, threads);
            // Six times the frames cost six times the feed-forward work but about 36 times the
            // attention scores, so the longer run shows how attention scales.
            for (int64_t frames : {125, 750}) {
                auralis::ConformerBlockContext c;
                c.d_model = kWidth;
                c.n_heads = kHeads;
                c.conv_kernel = kKernel;
                c.flags.direct_pointwise = auralis::use_direct_pw_conv(ggml_backend_name(backend));
                const double seconds =
                    bench::time_graph(backend, [&](ggml_context* ctx, std::vector<ggml_tensor*>& inputs) {
                        ggml_tensor* x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, kWidth, frames, 1);
                        ggml_set_input(x);
                        inputs.push_back(x);
                        ggml_tensor* pos = bench::new_input(ctx, inputs, kWidth, 2 * frames - 1);
                        return auralis::conformer_block(ctx, x, pos, layer.weights(), c);
                    });
                // A time that is not positive means failure; stopping here also keeps it out of
                // the division below.
                if (seconds <= 0.0) {
                    std::fprintf(stderr, "conformer_bench: the layer graph could not be built\n");
                    ggml_backend_free(backend);
                    return 1;
                }
                double product_flops = 0.0;
                const double product_seconds = matmul_seconds(backend, layer.weights(), frames, &product_flops);
                // The two rates use different operation counts: at 125 frames the layer counts
                // about 6.68 GFLOP and the bare products 6.55, the gap being attention scores and
                // the depthwise convolution. Norms, biases and activations add to the layer's time
                // but not to its count, which lowers the achieved rate.
                const double achieved = layer_flops(frames) / seconds / 1e9;
                const double baseline = product_flops / product_seconds / 1e9;
                const std::string label = std::string("layer ") + ggml_type_name(type) +
                                          " T=" + std::to_string(frames) + " threads=" + std::to_string(threads);
                bench::report_against_products(label, seconds, achieved, baseline, 0.6);
            }
        }
    }
    ggml_backend_free(backend);
    return 0;
}
