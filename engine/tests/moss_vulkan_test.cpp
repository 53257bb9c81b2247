// MOSS on a graphics device (lavapipe): the chunked encoder and the adaptor
// give the CPU's audio embeddings, and a forced-output file transcribes with
// its speaker turn as on the CPU, whole and with a chunked prefill.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/moss/moss_model.h"
#include "auralis.h"
#include "causal_lm_reference.h"
#include "log_capture.h"
#include "moss_fixture.h"

namespace {

namespace mf = moss_fixture;
using auralis::moss::MossSession;

const MossSession& session_of(const mf::Loaded& loaded) { return *static_cast<const MossSession*>(loaded.session()); }

TEST(MossOnVulkan, TheEncoderAndTheAdaptorGiveTheEmbeddingsOfTheCpu) {
    const fixture::ModelSpec description = mf::model_description();
    const std::vector<float> samples = mf::clip(3201);
    mf::Loaded cpu(description, AURALIS_BACKEND_CPU);
    mf::Loaded gpu(description, AURALIS_BACKEND_VULKAN);
    ASSERT_EQ(gpu.status, AURALIS_STATUS_OK) << audio_llm_fixture::kNoVulkan;
    cpu.run(samples);
    gpu.run(samples);
    ASSERT_EQ(session_of(cpu).audio_embeddings.size(), size_t(6 * 16));
    EXPECT_LT(lmref::relative_rms(session_of(gpu).audio_embeddings, session_of(cpu).audio_embeddings), 1e-3);
}

TEST(MossOnVulkan, TranscribesWithItsSpeakerTurnWholeAndInChunks) {
    for (const char* chunk : {"2048", "7"}) {
        log_capture::ScopedEnv env("AURALIS_PREFILL_CHUNK", chunk);
        mf::Loaded gpu(mf::forced_description(mf::tagged_chain()), AURALIS_BACKEND_VULKAN);
        ASSERT_EQ(gpu.status, AURALIS_STATUS_OK) << audio_llm_fixture::kNoVulkan;
        auralis_run_params p;
        auralis_run_params_init(&p);
        p.diarize = 2;
        ASSERT_EQ(gpu.run(mf::clip(16000), p), AURALIS_STATUS_OK) << chunk;
        EXPECT_EQ(gpu.raw_text(), "[0.00][S1]Hello.[1.50]") << chunk;
        EXPECT_EQ(gpu.text(), "Hello.") << chunk;
        EXPECT_EQ(auralis_result_n_speaker_turns(gpu.session()), 1) << chunk;
    }
}

}  // namespace
