// Canary-Qwen on a graphics device (lavapipe), with AURALIS_FORCE_FLASH so
// that the encoder and the decoder both take the fused attention: the
// encoder and projection give the CPU's audio embeddings, a forced-output
// file transcribes as on the CPU, and BF16 matrices stay BF16 (only a CPU
// primary widens them). Without the switch (the encoder's fused attention,
// the decoder's default) both pass as well.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/canary_qwen/canary_qwen_model.h"
#include "auralis.h"
#include "canary_qwen_fixture.h"
#include "causal_lm_reference.h"
#include "log_capture.h"

namespace {

namespace cf = canary_qwen_fixture;
using auralis::canary_qwen::CanaryQwenModel;
using auralis::canary_qwen::CanaryQwenSession;

std::vector<float> embeddings(const cf::Loaded& loaded) {
    return static_cast<const CanaryQwenSession*>(loaded.session())->audio;
}

TEST(CanaryQwenOnVulkan, TheEncoderGivesTheEmbeddingsOfTheCpu) {
    log_capture::ScopedEnv flash("AURALIS_FORCE_FLASH", "1");
    const fixture::ModelSpec description = cf::model_description();
    const std::vector<float> samples = cf::clip(16000);
    cf::Loaded cpu(description, AURALIS_BACKEND_CPU);
    cf::Loaded gpu(description, AURALIS_BACKEND_VULKAN);
    ASSERT_EQ(gpu.status, AURALIS_STATUS_OK) << cf::kNoVulkan;
    cpu.run(samples);
    gpu.run(samples);
    const std::vector<float> want = embeddings(cpu), got = embeddings(gpu);
    ASSERT_FALSE(want.empty());
    EXPECT_LT(lmref::relative_rms(got, want), 1e-3);
}

TEST(CanaryQwenOnVulkan, TranscribesLikeTheCpuAndKeepsBf16Matrices) {
    log_capture::ScopedEnv flash("AURALIS_FORCE_FLASH", "1");
    cf::Options o;
    o.matrix_type = GGML_TYPE_BF16;
    log_capture::LogCapture log;
    cf::Loaded gpu(cf::forced_description(cf::hello_chain(), o), AURALIS_BACKEND_VULKAN);
    ASSERT_EQ(gpu.status, AURALIS_STATUS_OK) << cf::kNoVulkan;
    EXPECT_FALSE(log.has("BF16 linear weights")) << log.all();
    const auto& m = *static_cast<const CanaryQwenModel*>(gpu.model());
    EXPECT_EQ(m.weights.blocks[0].linear_q_weight->type, GGML_TYPE_BF16);
    ASSERT_EQ(gpu.run(cf::clip(16000)), AURALIS_STATUS_OK);
    EXPECT_EQ(gpu.text(), " hello world");
}

}  // namespace
