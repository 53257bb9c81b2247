// Long-form transcription on the Vulkan device: the VAD head and every
// segment's encoder run there and give the CPU run's text and times.
#include <gtest/gtest.h>

#include <filesystem>

#include "parakeet_longform_support.h"
#include "parakeet_stream_support.h"

namespace {

// The two sessions load one file and hear the same 12 second tone with the same parameters, so the
// device is the only difference between the runs.
TEST(ParakeetLongformVulkan, LongFormRunEqualsTheCpuRun) {
    const std::string folder = fixture::temp_folder("parakeet_longform_vulkan");
    const std::string path = folder + "/m.gguf";
    parakeet_longform_support::forced_vad_model(8.0f, 5.0f).write(path);
    const std::vector<float> pcm = parakeet_longform_support::tone(12.0);
    parakeet_stream_support::Loaded cpu, vulkan;
    parakeet_stream_support::load(cpu, path, AURALIS_BACKEND_CPU);
    parakeet_stream_support::load(vulkan, path, AURALIS_BACKEND_VULKAN);
    // Checked before either run: a model that landed on another device would pass the comparisons
    // below without touching Vulkan.
    ASSERT_NE(std::string(auralis_model_backend_name(vulkan.model)).find("Vulkan"), std::string::npos)
        << "no Vulkan device: run with GGML_VK_VISIBLE_DEVICES=0";
    auralis_run_params rp;
    auralis_run_params_init(&rp);
    ASSERT_EQ(auralis_run(cpu.session, pcm.data(), int32_t(pcm.size()), &rp), AURALIS_STATUS_OK);
    ASSERT_EQ(auralis_run(vulkan.session, pcm.data(), int32_t(pcm.size()), &rp), AURALIS_STATUS_OK);
    const auto& a = cpu.parakeet();
    const auto& b = vulkan.parakeet();
    // The CPU text is held to a literal before it serves as the reference, so two equally empty or
    // wrong runs cannot agree their way to a pass.
    EXPECT_EQ(a.text, "hello world hello world hello world");
    EXPECT_EQ(b.text, a.text);
    // Equal sizes must be asserted, because the loop indexes both vectors by the CPU count.
    ASSERT_EQ(b.tokens.size(), a.tokens.size());
    for (size_t i = 0; i < a.tokens.size(); ++i) {
        EXPECT_EQ(b.tokens[i].start_ms, a.tokens[i].start_ms);
        EXPECT_EQ(b.tokens[i].end_ms, a.tokens[i].end_ms);
    }
    ASSERT_EQ(b.segments.size(), 3u);
    std::filesystem::remove_all(folder);
}

}  // namespace
