// A batch of forced-output Granite speech clips on a graphics device
// (lavapipe) gives every clip the record of its own single run there. No
// device is a failure.
#include <gtest/gtest.h>

#include <vector>

#include "auralis.h"
#include "batch_comparison.h"
#include "granite_speech_forced.h"
#include "granite_speech_run_loaded.h"
#include "log_capture.h"

namespace {

namespace gf = granite_speech_fixture;

TEST(GraniteSpeechBatchOnVulkan, EveryClipGetsTheRecordOfItsOwnRun) {
    gf::RunLoaded gpu(gf::forced_file(gf::hello_chain), 0, AURALIS_BACKEND_VULKAN);
    ASSERT_EQ(gpu.status, AURALIS_STATUS_OK) << audio_llm_fixture::kNoVulkan;
    const std::vector<float> one = audio_llm_fixture::clip(16000), three = audio_llm_fixture::clip(48000);
    auralis_run_params rp;
    auralis_run_params_init(&rp);
    log_capture::LogCapture log;
    batch_comparison::expect_batch_equals_single_runs(gpu.session(), {&three, nullptr, &one}, rp);
    EXPECT_TRUE(log.has("batched KV cache made for")) << "the batch ran its clips one by one";
}

}  // namespace
