// Diarization on the Vulkan device (lavapipe): the chunk subsampling and the
// step graphs over a filling, compressed speaker cache give the CPU's
// probabilities.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "arch/sortformer/sortformer_session.h"
#include "role_session_fixture.h"
#include "sortformer_fixture.h"

namespace {

// Loads the model at path on one backend, diarizes pcm once and returns the probabilities. If the
// role can't be loaded the result is empty and backend_name stays as it was, so the caller has to
// check for an empty result.
std::vector<float> probabilities(const std::string& path, int32_t backend, const std::vector<float>& pcm,
                                 std::string* backend_name) {
    role_fixture::LoadedRole<auralis_diarize_session> role(path, backend);
    if (!role.ready()) return {};
    *backend_name = role.model->backend_name;
    auralis::DiarizeOutput out;
    const auralis::DiarizeParams params;
    EXPECT_EQ(role.model->ops->diarize_ops->diarize(role.session, pcm.data(), int32_t(pcm.size()), &params, &out),
              AURALIS_STATUS_OK);
    // The speaker cache must have been compressed at least once in this run; otherwise the two
    // devices would agree without the compression steps having been compared.
    EXPECT_GT(static_cast<auralis::SortformerSession*>(role.session)->stream.compress_count, 0);
    return out.probs;
}

TEST(SortformerVulkan, ProbabilitiesEqualTheCpus) {
    const std::string folder = fixture::temp_folder("sortformer_vulkan");
    const std::string path = folder + "/tiny.gguf";
    sortformer_fixture::make_model().write(path);
    const std::vector<float> pcm = fixture::fill_values(fixture::Fill::random(8, 0.3f), 48000);
    std::string cpu_name, vulkan_name;
    const std::vector<float> cpu = probabilities(path, AURALIS_BACKEND_CPU, pcm, &cpu_name);
    const std::vector<float> vulkan = probabilities(path, AURALIS_BACKEND_VULKAN, pcm, &vulkan_name);
    // Equal numbers prove nothing if both runs landed on the same device, so the reported name has
    // to show Vulkan.
    EXPECT_NE(vulkan_name.find("Vulkan"), std::string::npos) << vulkan_name;
    // The sizes are settled first because the loop indexes both vectors up to the CPU's size.
    ASSERT_EQ(vulkan.size(), cpu.size());
    ASSERT_FALSE(cpu.empty());
    for (size_t i = 0; i < cpu.size(); ++i) EXPECT_NEAR(vulkan[i], cpu[i], 1e-3) << i;
    std::filesystem::remove_all(folder);
}

}  // namespace
