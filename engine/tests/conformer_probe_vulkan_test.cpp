/*
 * Runs pairs of small graphs on one Vulkan backend: first a matrix product or a transposed copy,
 * then a flash attention. Each graph gets its own GraphRunner, while the shared backend carries
 * device state from the first to the second. A pair prints its line once both have run, and the
 * output values are not compared here.
 */
#include <ggml-vulkan.h>
#include <gtest/gtest.h>
#include "graph_runner.h"

// scratch: which earlier graph makes a later fused attention corrupt memory
static ggml_tensor* first_graph(GraphRunner& r, int which) {
    ggml_context* ctx = r.ctx();
    ggml_tensor* k = r.input(GGML_TYPE_F32, {4, 4, 9, 1}, random_values(144, 1));
    ggml_tensor* q = r.input(GGML_TYPE_F32, {4, 4, 9, 1}, random_values(144, 2));
    // Swaps axes 1 and 2 as views, giving [4, 9, 4, 1] without moving data, so the operands are
    // not contiguous until ggml_cont copies them.
    ggml_tensor* k4 = ggml_permute(ctx, k, 0, 2, 1, 3), *q4 = ggml_permute(ctx, q, 0, 2, 1, 3);
    if (which == 0) return ggml_mul_mat(ctx, k4, q4);                                   // permuted matmul
    if (which == 1) return ggml_cont(ctx, ggml_transpose(ctx, k4));                     // transpose cont
    if (which == 2) return ggml_mul_mat(ctx, ggml_cont(ctx, k4), ggml_cont(ctx, q4));   // contiguous matmul
    if (which == 3) return ggml_mul_mat(ctx, k4, ggml_cont(ctx, q4));                    // permuted src0
    if (which == 4) return ggml_mul_mat(ctx, ggml_cont(ctx, k4), q4);                    // permuted src1
    return nullptr;
}
static ggml_tensor* flash_graph(GraphRunner& r) {
    ggml_context* ctx = r.ctx();
    ggml_tensor* q = r.input(GGML_TYPE_F32, {4, 9, 4, 1}, random_values(144, 3));
    ggml_tensor* k = r.input(GGML_TYPE_F32, {4, 9, 4, 1}, random_values(144, 4));
    ggml_tensor* v = r.input(GGML_TYPE_F32, {4, 9, 4, 1}, random_values(144, 5));
    ggml_tensor* m = r.input(GGML_TYPE_F16, {9, 9, 4, 1}, random_values(324, 6));
    // The scale is 1 / sqrt(4) for a head size of 4.
    return ggml_flash_attn_ext(ctx, q, k, v, m, 0.5f, 0.0f, 0.0f);
}
static void pair(int which) {
    ggml_backend_t dev = ggml_backend_vk_init(0);
    { GraphRunner r(2, dev); r.run_one(first_graph(r, which)); }
    { GraphRunner r(2, dev); r.run_one(flash_graph(r)); }
    // Freed last, after both runners using it have left their scopes.
    ggml_backend_free(dev);
    std::printf("pair %d ok\n", which);
}
TEST(Probe, P0) { pair(0); }
TEST(Probe, P1) { pair(1); }
TEST(Probe, P2) { pair(2); }
TEST(Probe, P3) { pair(3); }
TEST(Probe, P4) { pair(4); }
