// A forced-output Granite speech file transcribes on a graphics device
// (lavapipe) as on the CPU, through auralis_run: the encoder, the projector
// and the fused-attention decoder on the device. In a program of its own:
// fused and soft-max decoder graphs do not share one device here. No device
// is a failure.
#include <gtest/gtest.h>

#include "auralis.h"
#include "granite_speech_forced.h"
#include "granite_speech_run_loaded.h"

namespace {

namespace gf = granite_speech_fixture;

TEST(GraniteSpeechRunOnVulkan, TranscribesLikeTheCpu) {
    gf::RunLoaded gpu(gf::forced_file(gf::hello_chain), 0, AURALIS_BACKEND_VULKAN);
    ASSERT_EQ(gpu.status, AURALIS_STATUS_OK) << audio_llm_fixture::kNoVulkan;
    ASSERT_EQ(gpu.run(audio_llm_fixture::clip(16000)), AURALIS_STATUS_OK);
    EXPECT_EQ(gpu.text(), " hello world");
}

}  // namespace
