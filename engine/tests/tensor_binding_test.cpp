// The read-back of weights as floats: stored types against ggml's own
// dequantisation of the same bytes and against the values they were made
// from, and the tensors it refuses.
#include "runtime/tensor_binding.h"

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "gguf_fixture.h"
#include "log_capture.h"

namespace {

// With a fixed seed the values are the same on each run, so the measured errors do not vary. They
// lie in [-2, 2), which the tolerance check relies on for its factor of 2.
std::vector<float> random_values(size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    std::vector<float> v(count);
    for (float& x : v) x = u(rng);
    return v;
}

// One CPU-backend tensor of `type` holding `values` quantised by ggml.
class StoredTensor {
public:
    StoredTensor(ggml_type type, int64_t ne0, int64_t ne1, const std::vector<float>& values) {
        backend_ = ggml_backend_cpu_init();
        // The last field is no_alloc: the context holds only tensor headers, and the data comes
        // from the backend buffer. The tensor has to exist before that buffer is made, because the
        // allocation covers the tensors already in the context.
        ctx_ = ggml_init({ggml_tensor_overhead() * 2, nullptr, true});
        tensor_ = ggml_new_tensor_2d(ctx_, type, ne0, ne1);
        ggml_set_name(tensor_, "w");
        buffer_ = ggml_backend_alloc_ctx_tensors(ctx_, backend_);
        bytes_.resize(ggml_nbytes(tensor_));
        // Both types are four bytes wide like float, so the bytes go in unconverted; for I32 they
        // are simply reinterpreted. The copy reads bytes_.size() bytes, so `values` must hold at
        // least ne0 * ne1 elements.
        if (type == GGML_TYPE_F32 || type == GGML_TYPE_I32) {
            std::memcpy(bytes_.data(), values.data(), bytes_.size());
        } else {
            ggml_quantize_init(type);
            // The row count comes before the row length: ne1 rows of ne0 values, starting at
            // element 0, without an importance matrix.
            ggml_quantize_chunk(type, values.data(), bytes_.data(), 0, ne1, ne0, nullptr);
        }
        ggml_backend_tensor_set(tensor_, bytes_.data(), 0, bytes_.size());
    }
    ~StoredTensor() {
        // The buffer goes before the backend it was allocated from.
        ggml_backend_buffer_free(buffer_);
        ggml_free(ctx_);
        ggml_backend_free(backend_);
    }
    ggml_tensor* tensor() const { return tensor_; }
    // What ggml itself makes of the stored bytes.
    std::vector<float> dequantised() const {
        std::vector<float> out(size_t(ggml_nelements(tensor_)));
        // ggml has no to_float for F32, so the bytes are copied. An I32 tensor must not come here,
        // since its to_float is null.
        if (tensor_->type == GGML_TYPE_F32) {
            std::memcpy(out.data(), bytes_.data(), bytes_.size());
        } else {
            ggml_get_type_traits(tensor_->type)->to_float(bytes_.data(), out.data(), ggml_nelements(tensor_));
        }
        return out;
    }

private:
    ggml_backend_t backend_ = nullptr;
    ggml_context* ctx_ = nullptr;
    ggml_tensor* tensor_ = nullptr;
    ggml_backend_buffer_t buffer_ = nullptr;
    // Host copy of what was stored, so dequantised() does not depend on reading the tensor back.
    std::vector<uint8_t> bytes_;
};

TEST(TensorToF32, StoredTypesReadBackAsGgmlDequantisesThem) {
    struct Case {
        ggml_type type;
        double tolerance;  // against the values the tensor was made from, per unit of range
    };
    const Case cases[] = {{GGML_TYPE_F32, 0.0},
                          {GGML_TYPE_F16, 2e-3},
                          {GGML_TYPE_BF16, 1e-2},
                          {GGML_TYPE_Q8_0, 2e-2},
                          {GGML_TYPE_Q4_K, 0.25}};
    // Block types need rows of whole blocks: 256 is one Q4_K super-block and eight Q8_0 blocks of
    // 32.
    const int64_t ne0 = 256, ne1 = 3;
    const std::vector<float> values = random_values(size_t(ne0 * ne1), 11);
    for (const Case& c : cases) {
        SCOPED_TRACE(ggml_type_name(c.type));
        const StoredTensor stored(c.type, ne0, ne1, values);
        std::vector<float> got;
        ASSERT_TRUE(auralis::tensor_to_f32(stored.tensor(), got, "test"));
        const std::vector<float> want = stored.dequantised();
        ASSERT_EQ(got.size(), values.size());
        double worst = 0.0;
        for (size_t i = 0; i < got.size(); ++i) {
            // Equality is exact because both sides convert the same bytes; only the comparison
            // with the source values allows a rounding error.
            ASSERT_EQ(got[i], want[i]) << i;
            worst = std::max(worst, std::abs(double(got[i]) - double(values[i])));
        }
        // The values reach a magnitude of 2, so the per-unit tolerance is doubled: 0.04 for Q8_0,
        // 0.5 for Q4_K, and still 0 for F32.
        EXPECT_LE(worst, c.tolerance * 2.0);
    }
}

TEST(TensorToF32, RefusesWhatItCannotRead) {
    ggml_context* ctx = ggml_init({ggml_tensor_overhead() * 4, nullptr, true});
    // The context is no_alloc and no buffer is made for it, so this tensor's data stays null.
    ggml_tensor* unallocated = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_set_name(unallocated, "no_data");
    // This one does have data, so the refusal can only come from its type.
    const StoredTensor integers(GGML_TYPE_I32, 4, 1, std::vector<float>(4, 0.0f));
    struct Case {
        const char* name;
        const ggml_tensor* tensor;
        const char* message;
    };
    const Case cases[] = {
        {"null", nullptr, "test: tensor_to_f32: null tensor"},
        {"no data", unallocated, "test: tensor \"no_data\" has no data to read back"},
        {"no conversion", integers.tensor(), "test: tensor \"w\" type i32 has no to_float"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_capture::LogCapture log;
        std::vector<float> out;
        EXPECT_FALSE(auralis::tensor_to_f32(c.tensor, out, "test"));
        EXPECT_TRUE(log.has(c.message)) << log.all();
    }
    ggml_free(ctx);
}

}  // namespace
