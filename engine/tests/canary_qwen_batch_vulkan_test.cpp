// A batch of forced-output Canary-Qwen clips on a graphics device
// (lavapipe), with AURALIS_FORCE_FLASH so that the decoder takes the fused
// attention the batch needs, gives every clip the record of its own single
// run there. No device is a failure.
#include <gtest/gtest.h>

#include <vector>

#include "auralis.h"
#include "batch_comparison.h"
#include "canary_qwen_fixture.h"
#include "log_capture.h"

namespace {

namespace cf = canary_qwen_fixture;

TEST(CanaryQwenBatchOnVulkan, EveryClipGetsTheRecordOfItsOwnRun) {
    log_capture::ScopedEnv flash("AURALIS_FORCE_FLASH", "1");
    cf::Loaded gpu(cf::forced_description(cf::hello_chain()), AURALIS_BACKEND_VULKAN);
    ASSERT_EQ(gpu.status, AURALIS_STATUS_OK) << cf::kNoVulkan;
    const std::vector<float> one = cf::clip(16000), three = cf::clip(48000);
    batch_comparison::expect_decoded_together(gpu.session(), {&three, nullptr, &one},
                                              batch_comparison::default_params());
}

}  // namespace
