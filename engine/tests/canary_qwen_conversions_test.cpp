// What a Canary-Qwen load computes from the placed weights, on the CPU: the
// batch norms folded into a scale and a shift per channel (against a plain
// loop, a zero variance included), F16 convolution kernels and BF16
// matrices replaced by F32 copies of the same values and names (and counted
// in one line each), nothing promoted for F32 files, and the gate+up
// packing made from the copies.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arch/canary_qwen/canary_qwen_model.h"
#include "canary_qwen_fixture.h"
#include "causal_lm_reference.h"
#include "log_capture.h"
#include "runtime/tensor_binding.h"

namespace {

namespace cf = canary_qwen_fixture;
using auralis::canary_qwen::CanaryQwenModel;

const CanaryQwenModel& model_of(const cf::Loaded& loaded) {
    return *static_cast<const CanaryQwenModel*>(loaded.model());
}

std::vector<float> host(const ggml_tensor* t) {
    std::vector<float> v;
    EXPECT_TRUE(auralis::tensor_to_f32(t, v, "test"));
    return v;
}

TEST(CanaryQwenConversions, FoldsEveryBatchNormIntoScaleAndShift) {
    fixture::ModelSpec description = cf::model_description();
    description.tensor("enc.blocks.1.conv.bn.running_var")->fill = fixture::Fill::constant(0.0f);
    cf::Loaded loaded(description);
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    const CanaryQwenModel& m = model_of(loaded);
    for (int block = 0; block < 2; ++block) {
        SCOPED_TRACE(block);
        const std::string p = "enc.blocks." + std::to_string(block) + ".conv.bn.";
        const std::vector<float> gamma = description.stored_values(p + "weight");
        const std::vector<float> beta = description.stored_values(p + "bias");
        const std::vector<float> mean = description.stored_values(p + "running_mean");
        const std::vector<float> var = description.stored_values(p + "running_var");
        std::vector<double> scale, shift;
        for (size_t c = 0; c < gamma.size(); ++c) {
            scale.push_back(double(gamma[c]) / std::sqrt(double(var[c]) + 1e-5));
            shift.push_back(double(beta[c]) - double(mean[c]) * scale.back());
        }
        const auralis::ConformerLayerWeights& w = m.weights.blocks[size_t(block)];
        ASSERT_EQ(w.batch_norm_scale->type, GGML_TYPE_F32);
        EXPECT_LT(lmref::relative_rms(host(w.batch_norm_scale), scale), 1e-6);
        EXPECT_LT(lmref::relative_rms(host(w.batch_norm_shift), shift), 1e-6);
    }
}

TEST(CanaryQwenConversions, WidensHalfKernelsAndBf16MatricesToCopiesOfTheSameValues) {
    struct Case {
        const char* what;
        ggml_type kernels, matrices;
        const char* line;  // null: no promotion line at all
    };
    // Two blocks of three kernels; the subsampling's output, nine matrices a
    // block, the projection, the embedding and seven matrices a layer.
    const std::vector<Case> cases = {
        {"F32", GGML_TYPE_F32, GGML_TYPE_F32, nullptr},
        {"F16 kernels", GGML_TYPE_F16, GGML_TYPE_F32, "canary_qwen: promoted 6 F16 conv weights to F32"},
        {"BF16 matrices", GGML_TYPE_F32, GGML_TYPE_BF16,
         "canary_qwen: promoted 35 BF16 linear weights to F32 for CPU backend"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cf::Options o;
        o.kernel_type = c.kernels;
        o.matrix_type = c.matrices;
        const fixture::ModelSpec description = cf::model_description(o);
        log_capture::LogCapture log;
        cf::Loaded loaded(description);
        ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
        EXPECT_EQ(log.count("canary_qwen: promoted"), c.line != nullptr ? 1u : 0u) << log.all();
        if (c.line != nullptr) {
            EXPECT_TRUE(log.has(auralis::kLogInfo, c.line)) << log.all();
        }
        const CanaryQwenModel& m = model_of(loaded);
        const auralis::ConformerLayerWeights& b = m.weights.blocks[1];
        const auralis::canary_qwen::DecoderBlock& d = m.weights.decoder[0];
        for (const ggml_tensor* t : {b.pointwise1_weight, b.depthwise_weight, b.pointwise2_weight, b.linear_q_weight,
                                     m.weights.proj_w, m.weights.token_embd, d.lm.wq, d.lm.down, d.gate}) {
            SCOPED_TRACE(ggml_get_name(t));
            EXPECT_EQ(t->type, GGML_TYPE_F32);
            EXPECT_EQ(host(t), description.stored_values(ggml_get_name(t)));
        }
        EXPECT_EQ(m.weights.pre_encode.conv0_weight->type, c.kernels) << "the subsampling keeps its kernels";
        // The packing reads the copies: gate rows, then up rows, in F32.
        std::vector<float> packed = description.stored_values("dec.blocks.0.ffn.gate.weight");
        const std::vector<float> up = description.stored_values("dec.blocks.0.ffn.up.weight");
        packed.insert(packed.end(), up.begin(), up.end());
        EXPECT_EQ(d.lm.gate_up->type, GGML_TYPE_F32);
        EXPECT_EQ(host(d.lm.gate_up), packed);
    }
}

}  // namespace
