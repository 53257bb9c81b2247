// Matrix weights moved into the CPU backend's repacking buffer: which
// weights move (a repacked type on a CPU primary, in a buffer), that the
// slots then point at copies in that buffer, and that products with the
// copies equal products with the originals (plain loops as the reference).
#include "runtime/weight_repack.h"

#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "graph_runner.h"

namespace {

// A ggml shape lists the row length first, so a weight of [kIn, kOut] is 32 rows of 64 values.
// Q4_0 packs blocks of 32 values, so kIn must stay a multiple of 32; here each row is two blocks.
constexpr int64_t kIn = 64, kOut = 32, kColumns = 5;

// Weights of several types in one plain CPU buffer, filled from `values`.
class PlainWeights {
public:
    // The context is created with no_alloc, so it holds only tensor headers, at most 16 of them.
    // The data comes from the buffer allocated once all three tensors exist.
    explicit PlainWeights(ggml_backend_t cpu) : ctx_(ggml_init({16 * ggml_tensor_overhead(), nullptr, true})) {
        for (ggml_type type : {GGML_TYPE_Q4_0, GGML_TYPE_F32, GGML_TYPE_Q4_0}) {
            tensors.push_back(ggml_new_tensor_2d(ctx_, type, kIn, kOut));
        }
        buffer_ = ggml_backend_alloc_ctx_tensors(ctx_, cpu);
        for (ggml_tensor* t : tensors) {
            std::vector<uint8_t> bytes(ggml_nbytes(t));
            // Each tensor is filled from the same `values`, so the three differ only in type. For
            // F32 the call stores the floats unchanged; for Q4_0 it rounds them, which is why
            // products are later compared with a tolerance.
            ggml_quantize_chunk(t->type, values.data(), bytes.data(), 0, kOut, kIn, nullptr);
            ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
        }
    }
    ~PlainWeights() {
        ggml_backend_buffer_free(buffer_);
        ggml_free(ctx_);
    }
    PlainWeights(const PlainWeights&) = delete;
    PlainWeights& operator=(const PlainWeights&) = delete;

    // Declared before ctx_ and initialised before the constructor body, which reads it. The test
    // also uses it as the unquantised reference.
    const std::vector<float> values = random_values(size_t(kIn * kOut), 3);
    std::vector<ggml_tensor*> tensors;

private:
    ggml_context* ctx_;
    ggml_backend_buffer_t buffer_ = nullptr;
};

// weight × x for x [kIn, kColumns] on the CPU backend.
std::vector<float> product(ggml_backend_t cpu, ggml_tensor* weight, const std::vector<float>& x) {
    ggml_context* ctx = ggml_init({8 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true});
    ggml_tensor* in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kIn, kColumns);
    ggml_tensor* out = ggml_mul_mat(ctx, weight, in);
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, out);
    // Only `in` and `out` belong to this context and get memory here. The weight keeps the buffer
    // it already lives in, so the same function exercises a plain or a repacked weight depending
    // on the pointer passed. The input can be set only after this allocation.
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    ggml_backend_tensor_set(in, x.data(), 0, ggml_nbytes(in));
    EXPECT_EQ(ggml_backend_graph_compute(cpu, graph), GGML_STATUS_SUCCESS);
    std::vector<float> values(size_t(ggml_nelements(out)));
    ggml_backend_tensor_get(out, values.data(), 0, ggml_nbytes(out));
    ggml_backend_buffer_free(buffer);
    ggml_free(ctx);
    return values;
}

class WeightRepack : public ::testing::Test {
protected:
    // Only the primary backend and its kind are filled in. The test keeps ownership of the backend
    // through cpu_, and TearDown frees it once.
    void SetUp() override {
        cpu_ = ggml_backend_cpu_init();
        ASSERT_NE(cpu_, nullptr);
        devices_.primary = cpu_;
        devices_.primary_kind = auralis::BackendKind::kCpu;
    }
    void TearDown() override { ggml_backend_free(cpu_); }
    ggml_backend_t cpu_ = nullptr;
    auralis::DeviceSelection devices_;
};

TEST_F(WeightRepack, QualifyingWeightsMoveAndMultiplyAsBefore) {
    PlainWeights plain(cpu_);
    ggml_tensor* q4 = plain.tensors[0];
    if (!auralis::repacks_for_products(q4)) GTEST_SKIP() << "ggml repacks no Q4_0 weight on this processor";
    // A copy of the pointers: repacking overwrites the entries of `slots`, while plain.tensors
    // goes on naming the originals for comparison.
    std::vector<ggml_tensor*> slots = plain.tensors;
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    // The null entry at the end of the list checks that an absent slot is passed over rather than
    // dereferenced.
    ASSERT_EQ(
        auralis::repack_matrix_weights(devices_, {&slots[0], &slots[1], &slots[2], nullptr}, "test", &ctx, &buffer),
        AURALIS_STATUS_OK);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(ggml_backend_buffer_get_type(buffer), auralis::cpu_repack_buffer_type());
    EXPECT_NE(slots[0], plain.tensors[0]);
    EXPECT_EQ(slots[0]->buffer, buffer);
    EXPECT_EQ(slots[1], plain.tensors[1]) << "F32 weights are not repacked";
    EXPECT_EQ(slots[2]->buffer, buffer);

    const std::vector<float> x = random_values(size_t(kIn * kColumns), 9);
    const std::vector<float> before = product(cpu_, q4, x), after = product(cpu_, slots[0], x);
    double diff = 0.0, norm = 0.0, reference_gap = 0.0;
    for (int64_t c = 0; c < kColumns; ++c) {
        for (int64_t o = 0; o < kOut; ++o) {
            double plain_loop = 0.0;  // the unquantised weight
            for (int64_t i = 0; i < kIn; ++i)
                plain_loop += double(plain.values[size_t(o * kIn + i)]) * x[size_t(c * kIn + i)];
            const size_t at = size_t(c * kOut + o);
            // Both products use the same Q4_0 rounding, so they must agree closely: the root of
            // the summed squared differences over the summed squared reference stays under 1e-3.
            diff += std::pow(double(after[at]) - before[at], 2.0);
            norm += plain_loop * plain_loop;
            // This gap is measured against unquantised values and so includes the Q4_0 rounding
            // error, hence the looser absolute limit of 0.5. It catches the case where both
            // products are wrong in the same way.
            reference_gap = std::max(reference_gap, std::abs(after[at] - plain_loop));
        }
    }
    EXPECT_LT(std::sqrt(diff / norm), 1e-3) << "repacked products differ from the plain ones";
    EXPECT_LT(reference_gap, 0.5) << "the repacked product is not the product of the weight";
    ggml_backend_buffer_free(buffer);
    ggml_free(ctx);
}

TEST_F(WeightRepack, NothingMovesOffTheProcessorOrWithoutAQualifyingWeight) {
    PlainWeights plain(cpu_);
    struct Case {
        const char* what;
        auralis::BackendKind kind;
        size_t slot;  // the weight offered
    };
    const Case cases[] = {
        {"a graphics primary", auralis::BackendKind::kVulkan, 0},
        {"an F32 weight", auralis::BackendKind::kCpu, 1},
    };
    // Each case fails one condition only: slot 0 is Q4_0 but the primary is called Vulkan, slot 1
    // has a CPU primary but is F32. Both must return OK with the slot, context and buffer
    // untouched, since having nothing to move is not an error.
    for (const Case& c : cases) {
        devices_.primary_kind = c.kind;
        ggml_tensor* slot = plain.tensors[c.slot];
        ggml_context* ctx = nullptr;
        ggml_backend_buffer_t buffer = nullptr;
        EXPECT_EQ(auralis::repack_matrix_weights(devices_, {&slot}, "test", &ctx, &buffer), AURALIS_STATUS_OK)
            << c.what;
        EXPECT_EQ(slot, plain.tensors[c.slot]) << c.what;
        EXPECT_EQ(ctx, nullptr) << c.what;
        EXPECT_EQ(buffer, nullptr) << c.what;
    }
}

}  // namespace
