// Voxtral on a graphics device (lavapipe): the encoder and projector give
// the CPU's audio embeddings, and a forced-output file transcribes and
// translates as on the CPU.
#include <gtest/gtest.h>

#include <vector>

#include "arch/voxtral/voxtral_model.h"
#include "auralis.h"
#include "causal_lm_reference.h"
#include "voxtral_fixture.h"

namespace {

namespace vf = voxtral_fixture;
using auralis::voxtral::VoxtralSession;

const VoxtralSession& session_of(const vf::Loaded& loaded) {
    return *static_cast<const VoxtralSession*>(loaded.session());
}

TEST(VoxtralOnVulkan, EmbedsTranscribesAndTranslatesLikeTheCpu) {
    const fixture::ModelSpec description = vf::forced_description(vf::greeting_chain());
    const std::vector<float> samples = vf::clip(6000);
    vf::Loaded cpu(description, AURALIS_BACKEND_CPU);
    vf::Loaded gpu(description, AURALIS_BACKEND_VULKAN);
    ASSERT_EQ(gpu.status, AURALIS_STATUS_OK) << audio_llm_fixture::kNoVulkan;
    auralis_run_params rp;
    auralis_run_params_init(&rp);
    ASSERT_EQ(cpu.run(samples, rp), AURALIS_STATUS_OK);
    ASSERT_EQ(gpu.run(samples, rp), AURALIS_STATUS_OK);
    EXPECT_EQ(gpu.text(), "hi");
    ASSERT_FALSE(session_of(cpu).audio_embeddings.empty());
    EXPECT_LT(lmref::relative_rms(session_of(gpu).audio_embeddings, session_of(cpu).audio_embeddings), 1e-3);
    rp.task = AURALIS_TASK_TRANSLATE;
    rp.target_language = "fr";
    ASSERT_EQ(gpu.run(samples, rp), AURALIS_STATUS_OK);
    EXPECT_EQ(gpu.text(), "salut");
}

}  // namespace
