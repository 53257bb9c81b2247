// Runs one matrix product through a ggml backend and compares it with a plain
// double-precision loop. Used by the CPU and the Vulkan smoke tests.
#pragma once

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>

#include <cmath>
#include <random>
#include <vector>

namespace matmul_check {

// Largest absolute difference between backend and reference for
// C = A * B^T with A of rows x inner and B of cols x inner.
inline double max_error(ggml_backend_t backend, int rows, int cols, int inner) {
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> a(static_cast<size_t>(rows) * inner), b(static_cast<size_t>(cols) * inner);
    for (float& v : a) v = dist(rng);
    for (float& v : b) v = dist(rng);

    ggml_init_params params{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* ta = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, inner, rows);
    ggml_tensor* tb = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, inner, cols);
    ggml_tensor* tc = ggml_mul_mat(ctx, tb, ta);  // ne = [cols, rows]
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, tc);

    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    ggml_backend_tensor_set(ta, a.data(), 0, ggml_nbytes(ta));
    ggml_backend_tensor_set(tb, b.data(), 0, ggml_nbytes(tb));
    ggml_backend_graph_compute(backend, graph);

    std::vector<float> c(static_cast<size_t>(rows) * cols);
    ggml_backend_tensor_get(tc, c.data(), 0, ggml_nbytes(tc));
    ggml_backend_buffer_free(buffer);
    ggml_free(ctx);

    double worst = 0.0;
    for (int r = 0; r < rows; ++r) {
        for (int k = 0; k < cols; ++k) {
            double sum = 0.0;
            for (int i = 0; i < inner; ++i) sum += double(a[size_t(r) * inner + i]) * b[size_t(k) * inner + i];
            worst = std::max(worst, std::fabs(sum - c[size_t(r) * cols + k]));
        }
    }
    return worst;
}

}  // namespace matmul_check
