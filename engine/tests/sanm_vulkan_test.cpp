// A padded batch of two clips through one SAN-M block on ggml's Vulkan
// backend (the CPU behind it for what the device cannot run) against the same
// graph on the CPU. No device is a failure.
#include <gtest/gtest.h>

#include "blocks/sanm/sanm_block.h"
#include "sanm_fixture.h"
#include "vulkan_device.h"

namespace {

constexpr double kDeviceTolerance = 2e-2;  // relative RMS; F16 weights, and the device may multiply in half precision

std::vector<float> padded_batch(ggml_backend_t device) {
    const ref::SanmGeometry g{64, 64, 4, 11, 96};
    const int64_t frames = 13, batch = 2, lengths[batch] = {7, 13};
    std::vector<float> key_mask, frame_mask;
    for (int64_t b = 0; b < batch; ++b) {
        for (int64_t t = 0; t < frames; ++t) {
            key_mask.push_back(t < lengths[b] ? 0.0f : -1e30f);
            frame_mask.push_back(t < lengths[b] ? 1.0f : 0.0f);
        }
    }
    GraphRunner runner(2, device);
    SanmOptions options;
    options.matrix_type = GGML_TYPE_F16;
    options.kernel_type = GGML_TYPE_F16;
    SanmFixture block(runner, g, options);
    auralis::SanmBlockContext c = block.context(false);
    c.attn_mask = runner.input(GGML_TYPE_F32, {frames, 1, 1, batch}, key_mask);
    c.fsmn_mask = runner.input(GGML_TYPE_F32, {1, frames, batch}, frame_mask);
    ggml_tensor* x =
        runner.input(GGML_TYPE_F32, {g.d_model, frames, batch}, random_values(size_t(g.d_model * frames * batch), 17));
    ggml_tensor* out = auralis::sanm_block(runner.ctx(), x, block.weights(), c);
    if (out == nullptr) return {};
    std::vector<float> values = runner.run_one(out);
    if (device != nullptr) {
        EXPECT_GT(runner.device_nodes(), 0);
    }
    return values;
}

TEST(SanmVulkan, PaddedBatchMatchesTheCpu) {
    OwnedBackend device = first_vulkan_device();
    ASSERT_NE(device, nullptr) << kNoVulkanDevice;
    const std::vector<float> got = padded_batch(device.get());
    const std::vector<float> expected = padded_batch(nullptr);
    ASSERT_FALSE(expected.empty());
    EXPECT_LT(ref::relative_rms(got, expected), kDeviceTolerance);
}

}  // namespace
