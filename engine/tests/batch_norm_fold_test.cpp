// Folding a FastConformer's convolution batch norms at load: the scale and
// shift against a plain double-precision loop, and the statistics the fold
// refuses because they would put a NaN or garbage into every graph.
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "blocks/conformer/load_conversions.h"
#include "log_capture.h"
#include "runtime/tensor_binding.h"

namespace {

// Serves as the model width and as the length the fold demands of every statistic; the expected
// messages spell it out as [8].
constexpr int64_t kChannels = 8;

// One value per channel in each vector, with the index as the channel. Gamma and beta are the
// learned weight and bias, mean and var the running statistics.
struct Statistics {
    std::vector<float> gamma, beta, mean, var;
};

Statistics random_statistics(uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    Statistics s;
    for (int64_t c = 0; c < kChannels; ++c) {
        s.gamma.push_back(1.0f + 0.5f * u(rng));
        s.beta.push_back(u(rng));
        s.mean.push_back(u(rng));
        s.var.push_back(0.5f + 0.5f * u(rng));  // positive
    }
    // Only the epsilon keeps this division finite: 1 / sqrt(1e-5) is about 316, so channel 0 gets
    // a far larger scale than its neighbours.
    s.var[0] = 0.0f;  // a dead channel still folds: gamma / sqrt(eps)
    return s;
}

// Two blocks' statistics as CPU tensors, and the fold's own context and
// buffer, all freed at the end.
class FoldFixture {
public:
    // Creates no tensors yet, so a test can still alter the configuration or the statistics before
    // declare(). The context has room for 16 tensors: the eight statistics and the replacements a
    // test adds.
    FoldFixture() {
        backend_ = ggml_backend_cpu_init();
        ctx_ = ggml_init({ggml_tensor_overhead() * 16, nullptr, true});
        config_.arch = "test";
        config_.d_model = static_cast<int32_t>(kChannels);
        config_.conv_norm_type = auralis::ConvNorm::kBatchNorm;
        weights_.blocks.resize(2);
        weights_.batch_norms.resize(2);
        // Different seeds give the blocks different values, so a fold that mixed up the blocks
        // would fail the comparison.
        for (int b = 0; b < 2; ++b) stats_.push_back(random_statistics(uint32_t(17 + b)));
    }
    // The fold's context and buffer stay null when nothing was folded, and buffer_ stays null
    // without declare(). Buffers go before the backend they were allocated from.
    ~FoldFixture() {
        if (fold_buffer_ != nullptr) ggml_backend_buffer_free(fold_buffer_);
        if (fold_ctx_ != nullptr) ggml_free(fold_ctx_);
        if (buffer_ != nullptr) ggml_backend_buffer_free(buffer_);
        ggml_free(ctx_);
        ggml_backend_free(backend_);
    }

    // Declares every statistic as F32 [channels]; `change` may retype,
    // reshape or drop one before the tensors are allocated and filled.
    void declare(const std::function<void(FoldFixture&)>& change = nullptr) {
        for (int b = 0; b < 2; ++b) {
            auralis::BatchNormTensors& bn = weights_.batch_norms[size_t(b)];
            // The fold quotes these names in its refusals, and the expected messages below contain
            // them.
            const std::string p = "blk" + std::to_string(b) + ".bn.";
            bn.weight = vector_tensor(p + "weight");
            bn.bias = vector_tensor(p + "bias");
            bn.running_mean = vector_tensor(p + "running_mean");
            bn.running_var = vector_tensor(p + "running_var");
        }
        // Runs after the pointers are set and before allocation, so a replacement tensor gets
        // memory along with the rest. Edits to stats_ count as well, since the values are copied
        // only afterwards.
        if (change) change(*this);
        buffer_ = ggml_backend_alloc_ctx_tensors(ctx_, backend_);
        for (int b = 0; b < 2; ++b) {
            const auralis::BatchNormTensors& bn = weights_.batch_norms[size_t(b)];
            const Statistics& s = stats_[size_t(b)];
            fill(bn.weight, s.gamma);
            fill(bn.bias, s.beta);
            fill(bn.running_mean, s.mean);
            fill(bn.running_var, s.var);
        }
    }

    // The fold hands back its context and buffer through these pointers; the fixture owns them
    // from then on, and the folded tensors live only as long as it does.
    auralis_status fold() { return auralis::fold_batch_norms(backend_, config_, weights_, &fold_ctx_, &fold_buffer_); }

    ggml_tensor* vector_tensor(const std::string& name, ggml_type type = GGML_TYPE_F32, int64_t length = kChannels) {
        ggml_tensor* t = ggml_new_tensor_1d(ctx_, type, length);
        // ggml copies the name into the tensor, so a temporary string is enough.
        ggml_set_name(t, name.c_str());
        return t;
    }

    auralis::FastConformerConfig config_;
    auralis::FastConformerWeights weights_;
    std::vector<Statistics> stats_;
    ggml_context* fold_ctx_ = nullptr;
    ggml_backend_buffer_t fold_buffer_ = nullptr;

private:
    // Writes the first values that fit the tensor, converted to its type.
    static void fill(ggml_tensor* t, std::vector<float> values) {
        // A statistic the test dropped has nothing to fill.
        if (t == nullptr) return;
        // Sizes the values to the tensor, so a mean of length 9 receives the 8 statistics and one
        // 0.5 instead of being read past its end.
        values.resize(size_t(ggml_nelements(t)), 0.5f);
        if (t->type == GGML_TYPE_F32) {
            ggml_backend_tensor_set(t, values.data(), 0, ggml_nbytes(t));
            return;
        }
        std::vector<uint8_t> bytes(ggml_nbytes(t));
        // Converts the floats to the tensor's type as a single row; the half-precision case takes
        // this path.
        ggml_quantize_chunk(t->type, values.data(), bytes.data(), 0, 1, ggml_nelements(t), nullptr);
        ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
    }

    ggml_backend_t backend_ = nullptr;
    ggml_context* ctx_ = nullptr;
    ggml_backend_buffer_t buffer_ = nullptr;
};

TEST(BatchNormFold, ScaleAndShiftMatchThePlainLoop) {
    FoldFixture f;
    f.declare();
    ASSERT_EQ(f.fold(), AURALIS_STATUS_OK);
    ASSERT_NE(f.fold_ctx_, nullptr);
    for (size_t b = 0; b < 2; ++b) {
        SCOPED_TRACE(b);
        const Statistics& s = f.stats_[b];
        std::vector<float> scale, shift;
        ASSERT_TRUE(auralis::tensor_to_f32(f.weights_.blocks[b].batch_norm_scale, scale, "test"));
        ASSERT_TRUE(auralis::tensor_to_f32(f.weights_.blocks[b].batch_norm_shift, shift, "test"));
        ASSERT_EQ(scale.size(), size_t(kChannels));
        for (size_t c = 0; c < size_t(kChannels); ++c) {
            // The epsilon belongs inside the root. A gamma of 1 with variance 0 gives about 316,
            // with variance 0.25 about 2.
            const double want_scale = double(s.gamma[c]) / std::sqrt(double(s.var[c]) + 1e-5);
            // Follows from gamma * (x - mean) / sqrt(var + eps) + beta, regrouped as x * scale +
            // shift.
            const double want_shift = double(s.beta[c]) - double(s.mean[c]) * want_scale;
            // The tolerance is 1e-5 up to magnitude 1 and relative above it, because channel 0's
            // scale runs into the hundreds, where a float cannot hold an absolute 1e-5.
            EXPECT_NEAR(scale[c], want_scale, 1e-5 * std::max(1.0, std::abs(want_scale))) << c;
            EXPECT_NEAR(shift[c], want_shift, 1e-5 * std::max(1.0, std::abs(want_shift))) << c;
        }
    }
}

TEST(BatchNormFold, NothingToFoldForALayerNormOrNoBlocks) {
    {
        FoldFixture f;
        // The statistics are still declared, so the configured norm type alone must keep the fold
        // from running.
        f.config_.conv_norm_type = auralis::ConvNorm::kLayerNorm;
        f.declare();
        EXPECT_EQ(f.fold(), AURALIS_STATUS_OK);
        EXPECT_EQ(f.fold_ctx_, nullptr);
        EXPECT_EQ(f.weights_.blocks[0].batch_norm_scale, nullptr);
    }
    {
        FoldFixture f;
        f.declare();
        // The batch norms remain in place; having no blocks to receive a scale and shift is enough
        // to end in success with nothing allocated.
        f.weights_.blocks.clear();
        EXPECT_EQ(f.fold(), AURALIS_STATUS_OK);
        EXPECT_EQ(f.fold_buffer_, nullptr);
    }
}

TEST(BatchNormFold, RefusesStatisticsThatWouldCorruptTheGraph) {
    // Every ordered comparison with NaN is false, so a test for "too small" alone would let this
    // variance through.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::function<void(FoldFixture&)> change;
        const char* message;
    };
    // Shape and type cases swap a tensor, variance cases edit the numbers. A variance of -1e-5
    // brings the divisor to about zero, and -0.5 would take the root of a negative number. Each
    // message must name the tensor or block, and for a variance the channel.
    const Case cases[] = {
        {"half-precision gamma",
         [](FoldFixture& f) { f.weights_.batch_norms[1].weight = f.vector_tensor("blk1.bn.weight16", GGML_TYPE_F16); },
         "test: batch-norm tensor \"blk1.bn.weight16\" must be F32 [8] to be folded, got f16 [8, 1, 1, 1]"},
        {"mean of the wrong length",
         [](FoldFixture& f) {
             f.weights_.batch_norms[0].running_mean = f.vector_tensor("blk0.bn.mean9", GGML_TYPE_F32, 9);
         },
         "test: batch-norm tensor \"blk0.bn.mean9\" must be F32 [8] to be folded, got f32 [9, 1, 1, 1]"},
        {"missing variance", [](FoldFixture& f) { f.weights_.batch_norms[1].running_var = nullptr; },
         "test: block 1 has no batch-norm running variance to fold"},
        {"variance that cancels the epsilon", [](FoldFixture& f) { f.stats_[0].var[3] = -1e-5f; },
         "test: batch-norm tensor \"blk0.bn.running_var\" holds the variance -1e-05 at channel 3"},
        {"negative variance", [](FoldFixture& f) { f.stats_[1].var[7] = -0.5f; },
         "test: batch-norm tensor \"blk1.bn.running_var\" holds the variance -0.5 at channel 7"},
        {"NaN variance", [nan](FoldFixture& f) { f.stats_[1].var[2] = nan; },
         "test: batch-norm tensor \"blk1.bn.running_var\" holds the variance nan at channel 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FoldFixture f;
        f.declare(c.change);
        // Capturing starts after declare(), so what is searched is the fold's own log.
        log_capture::LogCapture log;
        EXPECT_EQ(f.fold(), AURALIS_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(log.has(c.message)) << log.all();
    }
}

}  // namespace
