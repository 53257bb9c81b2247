// The MedASR encoder on the Vulkan device (lavapipe): the logits of one clip
// and of a padded batch equal the CPU's, with F32 weights and with Q8_0
// matrices and F16 kernels.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "attention_reference.h"
#include "medasr_fixture.h"
#include "medasr_loaded.h"
#include "vulkan_device.h"

namespace {

TEST(MedAsrVulkan, LogitsEqualTheCpus) {
    if (!first_vulkan_device()) GTEST_SKIP() << kNoVulkanDevice;
    const std::string folder = fixture::temp_folder("medasr_vulkan");
    medasr_fixture::Options quantised;
    quantised.g.hidden = 32;  // rows of 32 values: one Q8_0 block
    quantised.g.sub_channels = 32;
    quantised.matrix_type = GGML_TYPE_Q8_0;
    quantised.kernel_type = GGML_TYPE_F16;
    // The two devices round the activations of a Q8_0 product differently
    // (the CPU to 8 bits).
    const std::pair<medasr_fixture::Options, double> cases[] = {{medasr_fixture::Options{}, 2e-3}, {quantised, 2e-2}};
    int index = 0;
    for (const auto& [o, tolerance] : cases) {
        SCOPED_TRACE(index);
        const double limit = tolerance;
        const std::string path = folder + "/model" + std::to_string(index++) + ".gguf";
        medasr_fixture::make_file(o).write(path);
        const std::vector<std::vector<float>> clips = {medasr_fixture::mel_rows(o.g, 60, 1),
                                                       medasr_fixture::mel_rows(o.g, 60, 2),
                                                       medasr_fixture::mel_rows(o.g, 33, 3)};
        medasr_fixture::Loaded cpu(path, AURALIS_BACKEND_CPU);
        medasr_fixture::Loaded vulkan(path, AURALIS_BACKEND_VULKAN);
        ASSERT_EQ(cpu.status, AURALIS_STATUS_OK);
        ASSERT_EQ(vulkan.status, AURALIS_STATUS_OK);
        EXPECT_NE(vulkan.model().backend_name.find("Vulkan"), std::string::npos) << vulkan.model().backend_name;
        const std::vector<std::vector<std::vector<float>>> inputs = {{clips[0]}, clips};  // one clip, a padded batch
        for (const auto& input : inputs) {
            const std::vector<std::vector<float>> want = cpu.encode(input);
            const std::vector<std::vector<float>> got = vulkan.encode(input);
            ASSERT_EQ(got.size(), input.size());
            ASSERT_EQ(want.size(), input.size());
            for (size_t c = 0; c < input.size(); ++c) EXPECT_LT(ref::relative_rms(got[c], want[c]), limit) << c;
        }
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
