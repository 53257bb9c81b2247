// The SenseVoice encoder on ggml's Vulkan backend (the CPU behind it for
// what the device cannot run) against the same model on the CPU: a single
// clip through the fused attention, then a padded batch through the masked
// path. No device is a failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "attention_reference.h"
#include "sensevoice_fixture.h"
#include "sensevoice_loaded.h"
#include "vulkan_device.h"

namespace {

constexpr double kDeviceTolerance = 1e-3;  // relative RMS of the log-probabilities

TEST(SenseVoiceVulkan, SingleClipAndPaddedBatchMatchTheCpu) {
    const std::string folder = fixture::temp_folder("sensevoice_vulkan");
    const std::string path = folder + "/model.gguf";
    sensevoice_fixture::make_file().write(path);
    sensevoice_fixture::Loaded device(path, AURALIS_BACKEND_VULKAN), cpu(path, AURALIS_BACKEND_CPU);
    ASSERT_EQ(device.status, AURALIS_STATUS_OK) << kNoVulkanDevice;
    ASSERT_EQ(cpu.status, AURALIS_STATUS_OK);
    EXPECT_NE(device.model().backend_name.find("Vulkan"), std::string::npos) << device.model().backend_name;
    auto clip = [](int32_t frames, uint32_t seed) {
        return fixture::fill_values(fixture::Fill::random(seed, 1.0f), size_t(frames) * 56);
    };
    const std::vector<std::vector<std::vector<float>>> batches = {{clip(9, 1)}, {clip(9, 2), clip(4, 3)}};
    for (const auto& clips : batches) {
        const auto got = device.encode(clips, {4, 14});
        const auto want = cpu.encode(clips, {4, 14});
        ASSERT_EQ(got.size(), clips.size());
        ASSERT_EQ(want.size(), clips.size());
        for (size_t c = 0; c < clips.size(); ++c) {
            EXPECT_LT(ref::relative_rms(got[c], want[c]), kDeviceTolerance) << clips.size() << " clips, clip " << c;
        }
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
