// Voxtral Realtime on a graphics device (lavapipe): the encoder gives the
// CPU's audio embeddings, a forced-output file transcribes as on the CPU
// with the step graph (greedy) and the verification graph (speculative),
// a stream gives the CPU's embeddings and tokens, and a batch gives each clip
// the CPU's tokens.
#include <gtest/gtest.h>

#include <vector>

#include "auralis.h"
#include "causal_lm_reference.h"
#include "voxtral_realtime_streamed.h"

namespace {

namespace vf = voxtral_realtime_fixture;

TEST(VoxtralRealtimeOnVulkan, TheEncoderGivesTheEmbeddingsOfTheCpu) {
    // Both sessions are built from this one description, so the backend is the only intended
    // difference between them.
    const fixture::ModelSpec description = vf::model_description();
    const std::vector<float> samples = vf::clip(16000);
    vf::Loaded cpu(description, AURALIS_BACKEND_CPU);
    vf::Loaded gpu(description, AURALIS_BACKEND_VULKAN);
    ASSERT_EQ(gpu.status, AURALIS_STATUS_OK) << vf::kNoVulkan;
    ASSERT_EQ(cpu.run(samples, 0), AURALIS_STATUS_OK);
    ASSERT_EQ(gpu.run(samples, 0), AURALIS_STATUS_OK);
    const std::vector<float>& want = cpu.session().audio_rows;
    // A relative error against no values would say nothing.
    ASSERT_FALSE(want.empty());
    // The device's fused attention rounds its operands to half precision.
    EXPECT_LT(lmref::relative_rms(gpu.session().audio_rows, want), 3e-3);
}

TEST(VoxtralRealtimeOnVulkan, TranscribesLikeTheCpuGreedilyAndSpeculatively) {
    // The forced chain fixes the text at "hi" whatever the audio, so no CPU run is needed for
    // comparison.
    vf::Loaded gpu(vf::forced_description(vf::hi_chain()), AURALIS_BACKEND_VULKAN);
    ASSERT_EQ(gpu.status, AURALIS_STATUS_OK) << vf::kNoVulkan;
    // The same session runs with each option value in turn, and the text must not depend on it.
    for (int32_t option : {0, 1, 8}) {
        ASSERT_EQ(gpu.run(vf::clip(16000), option), AURALIS_STATUS_OK) << option;
        EXPECT_EQ(gpu.text(), "hi") << option;
    }
}

TEST(VoxtralRealtimeOnVulkan, AStreamGivesTheTokensOfTheCpu) {
    const fixture::ModelSpec description = vf::model_description();
    const std::vector<float> samples = vf::clip(48000);
    vf::Loaded cpu(description, AURALIS_BACKEND_CPU);
    vf::Loaded gpu(description, AURALIS_BACKEND_VULKAN);
    ASSERT_EQ(gpu.status, AURALIS_STATUS_OK) << vf::kNoVulkan;
    // Three seconds in six feeds. stream_clip keeps the embeddings, which is why they can still be
    // compared after the finish.
    ASSERT_EQ(vf::stream_clip(cpu, samples, 8000, 6), AURALIS_STATUS_OK);
    ASSERT_EQ(vf::stream_clip(gpu, samples, 8000, 6), AURALIS_STATUS_OK);
    const std::vector<float>& want = cpu.session().stream.embeddings;
    ASSERT_FALSE(want.empty());
    // The embeddings may differ by the device's rounding, but the tokens below must be equal: the
    // rounding must not be enough to change a choice.
    EXPECT_LT(lmref::relative_rms(gpu.session().stream.embeddings, want), 3e-3);
    // Without this, two streams that produced no tokens would pass as equal.
    EXPECT_FALSE(cpu.session().stream.output.empty());
    EXPECT_EQ(gpu.session().stream.output, cpu.session().stream.output);
}

TEST(VoxtralRealtimeOnVulkan, ABatchGivesTheTokensOfTheCpu) {
    // Clips of 1 s and 2.5 s, so the two rows of the batch differ in length.
    const std::vector<float> short_clip = vf::clip(16000), long_clip = vf::clip(40000);
    // Pointers into the vectors above, which have to stay alive and unchanged until both batches
    // have run.
    const float* clips[] = {short_clip.data(), long_clip.data()};
    const int32_t counts[] = {int32_t(short_clip.size()), int32_t(long_clip.size())};
    // Two forced outputs, each with its own pair of models: one that spells "hi" and one built
    // from the padding chain.
    for (const auto& chain : {vf::hi_chain(), vf::pad_chain()}) {
        const fixture::ModelSpec description = vf::forced_description(chain);
        vf::Loaded cpu(description, AURALIS_BACKEND_CPU);
        vf::Loaded gpu(description, AURALIS_BACKEND_VULKAN);
        ASSERT_EQ(gpu.status, AURALIS_STATUS_OK) << vf::kNoVulkan;
        for (vf::Loaded* loaded : {&cpu, &gpu}) {
            // Called through the model's table of operations, so the batch entry is tested
            // directly and not by way of the public call.
            ASSERT_EQ(loaded->model().ops->run_batch(&loaded->session(), clips, counts, 2, nullptr), AURALIS_STATUS_OK);
        }
        const std::vector<auralis_batch_result>& want = cpu.session().batch_results;
        const std::vector<auralis_batch_result>& got = gpu.session().batch_results;
        ASSERT_EQ(got.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(got[i].status, AURALIS_STATUS_OK);
            // Compared by index: a result has to stay at the place of its clip even though the
            // lengths differ.
            EXPECT_EQ(got[i].raw_text, want[i].raw_text) << "clip " << i;
        }
        // Equal texts alone could also come from running the clips one after another; an allocated
        // batch cache shows that they were decoded together.
        EXPECT_NE(gpu.session().batch_kv.cache.k, nullptr) << "the batched road ran";
    }
}

}  // namespace
