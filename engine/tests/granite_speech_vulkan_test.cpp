// The Granite speech encoder and projector on the Vulkan device (the CPU
// behind it for what the device cannot run) give the CPU's encoder output
// and audio embeddings. No device is a failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "attention_reference.h"
#include "granite_speech_loaded.h"
#include "vulkan_device.h"

namespace {

// The device may multiply in half precision.
constexpr double kDeviceTolerance = 1e-3;

class GraniteSpeechVulkan : public granite_speech_fixture::ModelFiles {
protected:
    GraniteSpeechVulkan() : ModelFiles("granite_speech_vulkan") {}
};

TEST_F(GraniteSpeechVulkan, EncoderAndProjectorMatchTheCpu) {
    granite_speech_fixture::Options o;
    o.kernel_type = GGML_TYPE_F16;
    const std::string path = write(o);
    const std::vector<float> features = granite_speech_fixture::random_values(size_t(23 * o.g.input_dim()), 3);
    std::vector<float> encoded_cpu, embedded_cpu;
    {
        granite_speech_fixture::Loaded cpu(path, AURALIS_BACKEND_CPU);
        ASSERT_EQ(cpu.status, AURALIS_STATUS_OK);
        encoded_cpu = cpu.encode(features);
        embedded_cpu = cpu.project(encoded_cpu);
        ASSERT_EQ(cpu.ran, AURALIS_STATUS_OK);
    }
    granite_speech_fixture::Loaded device(path, AURALIS_BACKEND_VULKAN);
    ASSERT_EQ(device.status, AURALIS_STATUS_OK) << kNoVulkanDevice;
    const std::vector<float> encoded = device.encode(features);
    ASSERT_EQ(device.ran, AURALIS_STATUS_OK);
    EXPECT_LT(ref::relative_rms(encoded, encoded_cpu), kDeviceTolerance);
    const std::vector<float> embedded = device.project(encoded_cpu);
    ASSERT_EQ(device.ran, AURALIS_STATUS_OK);
    EXPECT_LT(ref::relative_rms(embedded, embedded_cpu), kDeviceTolerance);
}

}  // namespace
