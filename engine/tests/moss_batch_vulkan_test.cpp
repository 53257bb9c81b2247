// A batch of forced-output MOSS clips on a graphics device (lavapipe), with
// AURALIS_FORCE_FLASH so that the decoder takes the fused attention the
// batch needs, gives every clip the record of its own single run there,
// speaker turns included. No device is a failure.
#include <gtest/gtest.h>

#include <vector>

#include "auralis.h"
#include "batch_comparison.h"
#include "log_capture.h"
#include "moss_fixture.h"

namespace {

namespace mf = moss_fixture;

TEST(MossBatchOnVulkan, EveryClipGetsTheRecordOfItsOwnRun) {
    log_capture::ScopedEnv flash("AURALIS_FORCE_FLASH", "1");
    mf::Loaded gpu(mf::forced_description(mf::tagged_chain()), AURALIS_BACKEND_VULKAN);
    ASSERT_EQ(gpu.status, AURALIS_STATUS_OK) << audio_llm_fixture::kNoVulkan;
    const std::vector<float> shorter = mf::clip(1000), longer = mf::clip(6400);
    auralis_run_params params = batch_comparison::default_params();
    params.diarize = 2;
    batch_comparison::expect_decoded_together(gpu.session(), {&longer, nullptr, &shorter}, params);
}

}  // namespace
