// SenseVoice on the Vulkan device (lavapipe): a padded batch of mixed
// lengths through the encoder gives the CPU's log-probabilities, and the
// batch hook, which regrows the session's buffers for each batch, decodes
// the forced model's text for every clip.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "arch/registry.h"
#include "sensevoice_fixture.h"
#include "sensevoice_loaded.h"

namespace {

// Serves for feature rows in the first test and for samples in the second; n counts single values
// in both.
std::vector<float> random_values(size_t n, uint32_t seed, float scale) {
    return fixture::fill_values(fixture::Fill::random(seed, scale), n);
}

TEST(SenseVoiceVulkan, PaddedBatchEqualsTheCpu) {
    const std::string folder = fixture::temp_folder("sensevoice_vulkan");
    const std::string path = folder + "/model.gguf";
    sensevoice_fixture::make_file().write(path);
    // Both sessions load the same file, so any difference in the output comes from the backend.
    sensevoice_fixture::Loaded cpu(path, AURALIS_BACKEND_CPU), vulkan(path, AURALIS_BACKEND_VULKAN);
    ASSERT_EQ(cpu.status, AURALIS_STATUS_OK);
    ASSERT_EQ(vulkan.status, AURALIS_STATUS_OK);
    // Without this check, a load that ended up on another backend could compare the CPU with
    // itself and pass.
    ASSERT_NE(std::string(vulkan.model().backend_name).find("Vulkan"), std::string::npos);
    const size_t width = size_t(cpu.model().hparams.d_input);
    // Clips of 9 and 5 rows: the second is padded with 4 rows of zeros, and encode() returns 13
    // and 9 rows, 4 more than each clip's own length.
    const std::vector<std::vector<float>> clips = {random_values(9 * width, 1, 1.0f),
                                                   random_values(5 * width, 2, 1.0f)};
    const auralis::SenseVoicePrefix prefix{4, 14};
    const std::vector<std::vector<float>> want = cpu.encode(clips, prefix);
    const std::vector<std::vector<float>> got = vulkan.encode(clips, prefix);
    ASSERT_EQ(got.size(), want.size());
    for (size_t c = 0; c < want.size(); ++c) {
        ASSERT_EQ(got[c].size(), want[c].size()) << c;
        // An empty clip would leave both sums at 0, and the division below would give NaN.
        ASSERT_FALSE(want[c].empty()) << c;
        // Relative RMS over the clip's rows: the device rounds the products'
        // inputs to half precision, and log-probabilities reach -30.
        double error = 0.0, scale = 0.0;
        for (size_t i = 0; i < want[c].size(); ++i) {
            error += (double(got[c][i]) - want[c][i]) * (double(got[c][i]) - want[c][i]);
            scale += double(want[c][i]) * want[c][i];
        }
        // If every expected value were -30 and each result were off by 0.015, the ratio would be
        // 0.0005 and pass; an error of 0.06 gives 0.002 and fails.
        EXPECT_LT(std::sqrt(error / scale), 1e-3) << "clip " << c;
    }
    std::filesystem::remove_all(folder);
}

TEST(SenseVoiceVulkan, BatchesOfGrowingLengthsDecodeEveryClip) {
    const std::string folder = fixture::temp_folder("sensevoice_vulkan_batch");
    const std::string path = folder + "/model.gguf";
    sensevoice_fixture::make_file(sensevoice_fixture::forced(sensevoice_fixture::kWordStart + "hello")).write(path);
    sensevoice_fixture::Loaded vulkan(path, AURALIS_BACKEND_VULKAN);
    ASSERT_EQ(vulkan.status, AURALIS_STATUS_OK);
    const auralis::arch_ops* ops = auralis::find_builtin_arch("sensevoice");
    ASSERT_NE(ops, nullptr);
    // The first clip has 4800, then 14400, then 8000 samples. The second batch needs more room
    // than the first, and the third runs after a larger one.
    for (double seconds : {0.3, 0.9, 0.5}) {
        const std::vector<float> a = random_values(size_t(seconds * 16000), 3, 0.3f);
        // Half as many samples as the first clip, so each batch mixes two lengths.
        const std::vector<float> b = random_values(size_t(seconds * 8000), 4, 0.3f);
        const std::vector<const float*> pcm = {a.data(), b.data()};
        const std::vector<int32_t> counts = {int32_t(a.size()), int32_t(b.size())};
        auralis_run_params rp;
        auralis_run_params_init(&rp);
        // The hook only receives pointers, so the clips and counts must stay alive until it
        // returns.
        ASSERT_EQ(ops->run_batch(&vulkan.session(), pcm.data(), counts.data(), 2, &rp), AURALIS_STATUS_OK);
        ASSERT_EQ(vulkan.session().batch_results.size(), 2u) << seconds;
        for (const auralis_batch_result& r : vulkan.session().batch_results) {
            // The seconds in the failure message tell which of the three batches went wrong.
            EXPECT_EQ(r.status, AURALIS_STATUS_OK) << seconds;
            EXPECT_EQ(r.text, "hello") << seconds;
        }
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
