// A batch of forced-output FunASR-Nano clips on a graphics device
// (lavapipe), with AURALIS_FORCE_FLASH so that the decoder takes the fused
// attention the batch needs, gives every clip the record of its own single
// run there. No device is a failure.
#include <gtest/gtest.h>

#include <vector>

#include "auralis.h"
#include "batch_comparison.h"
#include "funasr_nano_fixture.h"
#include "log_capture.h"

namespace {

namespace ff = funasr_nano_fixture;

TEST(FunAsrNanoBatchOnVulkan, EveryClipGetsTheRecordOfItsOwnRun) {
    log_capture::ScopedEnv flash("AURALIS_FORCE_FLASH", "1");
    ff::Loaded gpu(ff::forced_description(ff::hello_chain()), AURALIS_BACKEND_VULKAN);
    ASSERT_EQ(gpu.status, AURALIS_STATUS_OK) << ff::kNoVulkan;
    const std::vector<float> one = ff::clip(16000), three = ff::clip(48000);
    batch_comparison::expect_decoded_together(gpu.session(), {&three, nullptr, &one},
                                              batch_comparison::default_params());
}

}  // namespace
