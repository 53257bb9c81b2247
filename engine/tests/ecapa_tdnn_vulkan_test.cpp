// Language identification on the Vulkan device (lavapipe): the scores equal
// the CPU's, for the F32 file and for one with Q8_0 matrices widened to F16.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "ecapa_tdnn_fixture.h"
#include "role_session_fixture.h"

namespace {

std::vector<float> scores(const std::string& path, int32_t backend, const std::vector<float>& pcm,
                          std::string* backend_name) {
    role_fixture::LoadedRole<auralis_langid_session> langid(path, backend);
    if (!langid.ready()) return {};
    *backend_name = langid.model->backend_name;
    std::vector<float> out;
    EXPECT_EQ(langid.model->ops->langid_ops->identify(langid.session, pcm.data(), int32_t(pcm.size()), &out),
              AURALIS_STATUS_OK);
    return out;
}

TEST(EcapaTdnnVulkan, ScoresEqualTheCpus) {
    const std::string folder = fixture::temp_folder("ecapa_tdnn_vulkan");
    // 50 frames: every layer of the graph, a few seconds on the software device.
    std::vector<float> pcm = fixture::fill_values(fixture::Fill::random(8, 0.3f), 800);
    ecapa_fixture::Options q8;
    q8.any_matrix = GGML_TYPE_Q8_0;
    int index = 0;
    for (const ecapa_fixture::Options& o : {ecapa_fixture::Options{}, q8}) {
        SCOPED_TRACE(index);
        const std::string path = folder + "/langid" + std::to_string(index++) + ".gguf";
        ecapa_fixture::make_model(o).file.write(path);
        std::string cpu_name, vulkan_name;
        const std::vector<float> cpu = scores(path, AURALIS_BACKEND_CPU, pcm, &cpu_name);
        const std::vector<float> vulkan = scores(path, AURALIS_BACKEND_VULKAN, pcm, &vulkan_name);
        EXPECT_NE(vulkan_name.find("Vulkan"), std::string::npos) << vulkan_name;
        ASSERT_EQ(vulkan.size(), cpu.size());
        for (size_t i = 0; i < cpu.size(); ++i) {
            EXPECT_NEAR(vulkan[i], cpu[i], 1e-3 * std::max(1.0f, std::fabs(cpu[i]))) << "label " << i;
        }
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
