// Granite NAR on the Vulkan device (the CPU behind it for what the device
// cannot run): the forced-output model transcribes to the known text
// through the encoder, the projector and the text pass. No device is a
// failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "granite_nar_fixture.h"
#include "granite_nar_loaded.h"
#include "model_files.h"
#include "vulkan_device.h"

namespace {

class GraniteNarVulkan : public fixture::ModelFilesTest<granite_nar_fixture::Options, granite_nar_fixture::make_file> {
protected:
    GraniteNarVulkan() : ModelFilesTest("granite_nar_vulkan") {}
};

TEST_F(GraniteNarVulkan, ForcedModelTranscribesThroughThreeGraphs) {
    granite_nar_fixture::Loaded loaded(write(granite_nar_fixture::forced_hello()), AURALIS_BACKEND_VULKAN);
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK) << kNoVulkanDevice;
    EXPECT_NE(std::string(auralis_model_backend_name(loaded.handle())).find("Vulkan"), std::string::npos);
    const std::vector<float> pcm = fixture::fill_values(fixture::Fill::random(1, 0.3f), 16000);
    ASSERT_EQ(auralis_run(loaded.session_handle(), pcm.data(), int32_t(pcm.size()), nullptr), AURALIS_STATUS_OK);
    EXPECT_STREQ(auralis_result_text(loaded.session_handle()), " hello");
    EXPECT_GT(loaded.session().n_audio, 0);
}

}  // namespace
