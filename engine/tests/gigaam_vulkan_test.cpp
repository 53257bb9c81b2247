// The GigaAM encoder on the Vulkan device (lavapipe): a clip with fused
// attention, a batch of equal clips with fused attention and a batch of
// unequal clips with the padding masks give the CPU's states. The measure is
// the relative RMS: lavapipe reports half-precision support, and ggml's
// matrix-product shaders then stage even F32 operands through half-precision
// tiles, so single states differ by about 1e-3 of their size.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "arch/gigaam/gigaam_encoder.h"
#include "attention_reference.h"
#include "gigaam_fixture.h"
#include "gigaam_loaded.h"

namespace {

std::vector<float> features(int32_t frames, uint32_t seed) {
    return fixture::fill_values(fixture::Fill::random(seed, 1.0f), size_t(frames) * 8);
}

constexpr double kDeviceTolerance = 1e-3;  // relative RMS

TEST(GigaamVulkan, EncoderStatesEqualTheCpus) {
    const std::string folder = fixture::temp_folder("gigaam_vulkan");
    const std::string path = folder + "/tiny.gguf";
    gigaam_fixture::make_file().write(path);
    const std::vector<std::vector<float>> clip = {features(37, 1)};
    const std::vector<std::vector<float>> equal = {features(24, 2), features(24, 3)};
    const std::vector<std::vector<float>> unequal = {features(29, 4), features(9, 5), features(1, 6)};
    std::vector<std::vector<std::vector<float>>> cpu;
    {
        gigaam_fixture::Loaded loaded(path, AURALIS_BACKEND_CPU);
        ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
        cpu.push_back({loaded.encode(clip[0], 37)});
        cpu.push_back(loaded.encode_batch(equal));
        cpu.push_back(loaded.encode_batch(unequal));
    }
    gigaam_fixture::Loaded loaded(path, AURALIS_BACKEND_VULKAN);
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    const std::string& name = loaded.model().backend_name;
    EXPECT_NE(name.find("Vulkan"), std::string::npos) << name;
    EXPECT_TRUE(auralis::gigaam::gigaam_uses_flash(name.c_str())) << name;
    const std::vector<std::vector<std::vector<float>>> vulkan = {
        {loaded.encode(clip[0], 37)}, loaded.encode_batch(equal), loaded.encode_batch(unequal)};
    const char* what[] = {"one clip", "equal batch", "unequal batch"};
    for (size_t pass = 0; pass < cpu.size(); ++pass) {
        ASSERT_EQ(vulkan[pass].size(), cpu[pass].size()) << what[pass];
        for (size_t c = 0; c < cpu[pass].size(); ++c) {
            EXPECT_LT(ref::relative_rms(vulkan[pass][c], cpu[pass][c]), kDeviceTolerance)
                << what[pass] << ", clip " << c;
        }
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
