// The multitalker run on the Vulkan device: the diarizer, the gathered
// encoder (kept frames, masked speaker kernels) and the per-speaker
// recognition give the CPU run's probabilities, encoder frames and result.
#include <gtest/gtest.h>

#include <filesystem>

#include "log_capture.h"
#include "parakeet_multitalker_fixture.h"
#include "parakeet_stream_support.h"

namespace {

using parakeet_stream_support::Loaded;

TEST(ParakeetMultitalkerVulkan, TheGatheredOfflineRunEqualsTheCpuRun) {
    const std::string folder = fixture::temp_folder("parakeet_multitalker_vulkan");
    const std::string path = folder + "/m.gguf";
    parakeet_fixture::Options o;
    o.head = parakeet_fixture::Head::kTdt;
    o.forced_text = "hello world";
    parakeet_multitalker_fixture::with_embedded_diarizer(
        parakeet_multitalker_fixture::with_speaker_kernels(parakeet_fixture::make_parakeet_file(o), o.d_model),
        parakeet_multitalker_fixture::Diarizer{"", {8.0f, 8.0f, -8.0f, -8.0f}, false})
        .write(path);
    const std::vector<float> pcm = parakeet_stream_support::clip(1.0);
    log_capture::ScopedEnv offline("AURALIS_MULTITALKER_OFFLINE", "1");
    Loaded cpu, vulkan;
    parakeet_stream_support::load(cpu, path, AURALIS_BACKEND_CPU);
    parakeet_stream_support::load(vulkan, path, AURALIS_BACKEND_VULKAN);
    ASSERT_NE(std::string(auralis_model_backend_name(vulkan.model)).find("Vulkan"), std::string::npos)
        << "no Vulkan device: run with GGML_VK_VISIBLE_DEVICES=0";
    for (const Loaded* l : {&cpu, &vulkan}) {
        ASSERT_EQ(parakeet_multitalker_fixture::run_diarized(l->session, pcm), AURALIS_STATUS_OK);
    }
    const auralis::ParakeetSession &a = cpu.parakeet(), &b = vulkan.parakeet();
    ASSERT_EQ(a.diarizer_stream.out_preds.size(), b.diarizer_stream.out_preds.size());
    EXPECT_LE(parakeet_stream_support::worst_relative(b.diarizer_stream.out_preds, a.diarizer_stream.out_preds), 1e-3);
    ASSERT_EQ(a.encoder_output.size(), b.encoder_output.size());
    // The speaker kernels and the blocks add rounding of the device's
    // products on top of the stream's.
    EXPECT_LE(parakeet_stream_support::worst_relative(b.encoder_output, a.encoder_output), 5e-3);
    EXPECT_EQ(b.text, a.text);
    EXPECT_EQ(b.text, "hello world hello world");
    ASSERT_EQ(b.segments.size(), 2u);
    EXPECT_EQ(b.segments[1].speaker, 2);
    std::filesystem::remove_all(folder);
}

}  // namespace
