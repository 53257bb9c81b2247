// The VAD's encoder graph on the Vulkan device, asked for by name: the
// probabilities equal the CPU's.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "role_session_fixture.h"
#include "silero_vad_fixture.h"

namespace {

using silero_fixture::kTiny;

std::vector<float> probabilities(const std::string& path, int32_t backend, const std::vector<float>& pcm,
                                 std::string* backend_name) {
    role_fixture::LoadedRole<auralis_vad_session> vad(path, backend);
    if (!vad.ready()) return {};
    *backend_name = vad.model->backend_name;
    std::vector<float> probs(pcm.size() / size_t(kTiny.frame));
    EXPECT_EQ(vad.model->ops->vad_ops->process(vad.session, pcm.data(), int64_t(probs.size()), probs.data()),
              AURALIS_STATUS_OK);
    return probs;
}

TEST(SileroVadVulkan, ProbabilitiesEqualTheCpus) {
    const std::string folder = fixture::temp_folder("silero_vad_vulkan");
    const std::string path = folder + "/vad.gguf";
    silero_fixture::tiny_spec(13).write(path);
    const std::vector<float> pcm = silero_fixture::test_pcm(20 * size_t(kTiny.frame));
    std::string cpu_name, vulkan_name;
    const std::vector<float> cpu = probabilities(path, AURALIS_BACKEND_CPU, pcm, &cpu_name);
    const std::vector<float> vulkan = probabilities(path, AURALIS_BACKEND_VULKAN, pcm, &vulkan_name);
    EXPECT_NE(vulkan_name.find("Vulkan"), std::string::npos) << vulkan_name;
    ASSERT_EQ(vulkan.size(), cpu.size());
    for (size_t f = 0; f < cpu.size(); ++f) EXPECT_NEAR(vulkan[f], cpu[f], 1e-5) << "frame " << f;
    std::filesystem::remove_all(folder);
}

}  // namespace
