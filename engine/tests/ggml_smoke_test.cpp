// ggml's CPU backend computes a matrix product as a plain loop does.
#include <ggml-cpu.h>
#include <gtest/gtest.h>

#include "matmul_check.h"

TEST(GgmlSmoke, CpuMatrixProductMatchesPlainLoop) {
    ggml_backend_t backend = ggml_backend_cpu_init();
    ASSERT_NE(backend, nullptr);
    ggml_backend_cpu_set_n_threads(backend, 2);
    // Sums of 67 products of values in [-1, 1] in single precision.
    EXPECT_LT(matmul_check::max_error(backend, 33, 17, 67), 1e-4);
    ggml_backend_free(backend);
}
