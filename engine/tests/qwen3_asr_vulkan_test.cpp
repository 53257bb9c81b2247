// Qwen3-ASR on a graphics device (lavapipe): the encoder gives the CPU's
// audio embeddings, a forced-output file transcribes and names its
// language as on the CPU, with and without the language hint, and a batch
// of clips of different lengths gives the CPU's records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/qwen3_asr/qwen3_asr_model.h"
#include "auralis.h"
#include "causal_lm_reference.h"
#include "qwen3_asr_fixture.h"
#include "qwen3_asr_session_helpers.h"

namespace {

namespace qf = qwen3_asr_fixture;

// Returns a copy of the audio embeddings the last run left in the session, so it has to be called
// after a run.
std::vector<float> embeddings(const qf::Loaded& loaded) {
    return static_cast<const auralis::qwen3_asr::QwenAsrSession*>(loaded.session())->enc_out;
}

TEST(Qwen3AsrOnVulkan, TheEncoderGivesTheEmbeddingsOfTheCpu) {
    // Both models are built from one description and get the same samples, which leaves the
    // backend as the only difference.
    const fixture::ModelSpec description = qf::model_description();
    const std::vector<float> samples = qf::clip(16000);
    qf::Loaded cpu(description, AURALIS_BACKEND_CPU);
    qf::Loaded gpu(description, AURALIS_BACKEND_VULKAN);
    // A machine without a usable device fails here with a message; the test is not skipped.
    ASSERT_EQ(gpu.status, AURALIS_STATUS_OK) << qf::kNoVulkan;
    cpu.run(samples);
    gpu.run(samples);
    const std::vector<float> want = embeddings(cpu), got = embeddings(gpu);
    // With no embeddings from the CPU there would be nothing to measure the device against.
    ASSERT_FALSE(want.empty());
    // The bound is relative to the size of the embeddings, which leaves room for rounding that
    // differs between backends.
    EXPECT_LT(lmref::relative_rms(got, want), 1e-3);
}

TEST(Qwen3AsrOnVulkan, TranscribesLikeTheCpu) {
    qf::Loaded gpu(qf::forced_description(qf::hi_chain()), AURALIS_BACKEND_VULKAN);
    ASSERT_EQ(gpu.status, AURALIS_STATUS_OK) << qf::kNoVulkan;
    ASSERT_EQ(gpu.run(qf::clip(16000)), AURALIS_STATUS_OK);
    EXPECT_EQ(gpu.text(), " hi");
    EXPECT_EQ(gpu.language(), "en");
    // The second run uses the same session. With the language in the prompt the answer starts
    // after the marker, so the raw text is the bare transcript.
    ASSERT_EQ(gpu.run(qf::clip(16000), "en"), AURALIS_STATUS_OK);
    EXPECT_EQ(gpu.raw_text(), " hi");
}

TEST(Qwen3AsrOnVulkan, ABatchGivesTheRecordsOfTheCpu) {
    const fixture::ModelSpec description = qf::forced_description(qf::hi_chain());
    // Clips of 0.5 s, 1 s and 2.3 s, so the rows of the batch differ in length.
    const std::vector<float> a = qf::clip(8000), b = qf::clip(16000), c = qf::clip(36800);
    qf::Loaded cpu(description, AURALIS_BACKEND_CPU);
    qf::Loaded gpu(description, AURALIS_BACKEND_VULKAN);
    ASSERT_EQ(gpu.status, AURALIS_STATUS_OK) << qf::kNoVulkan;
    ASSERT_EQ(qf::run_batch(cpu, {&a, &b, &c}), AURALIS_STATUS_OK);
    ASSERT_EQ(qf::run_batch(gpu, {&a, &b, &c}), AURALIS_STATUS_OK);
    // References into the two sessions: they stay good only while both models live and no further
    // batch is run.
    const std::vector<auralis_batch_result>& want = qf::batch_results(cpu);
    const std::vector<auralis_batch_result>& got = qf::batch_results(gpu);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].status, want[i].status) << i;
        EXPECT_EQ(got[i].raw_text, want[i].raw_text) << i;
        EXPECT_EQ(got[i].language, want[i].language) << i;
    }
    // Two equal records could both be wrong, so one of them is also held against the known answer.
    EXPECT_EQ(got[0].text, " hi");
}

}  // namespace
