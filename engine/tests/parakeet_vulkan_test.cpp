// The offline run on the Vulkan device: the encoder runs there, the decoder
// on its private CPU backend, and the forced-output model still transcribes
// to exactly the known text and times.
#include <gtest/gtest.h>

#include <filesystem>

#include "parakeet_fixture.h"
#include "parakeet_transcription.h"

namespace {

TEST(ParakeetVulkan, ForcedModelTranscribesExactlyOnTheVulkanDevice) {
    const std::string folder = fixture::temp_folder("parakeet_vulkan");
    struct Case {
        parakeet_fixture::Head head;
        ggml_type kernels;
    };
    const Case cases[] = {{parakeet_fixture::Head::kTdt, GGML_TYPE_F32},
                          {parakeet_fixture::Head::kRnnt, GGML_TYPE_F16}};
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(index);
        parakeet_fixture::Options o;
        o.head = c.head;
        o.kernel_type = c.kernels;
        o.matrix_type = c.kernels;
        o.forced_text = "hello world";
        o.forced_durations = {2, 3};
        const std::string path = folder + "/m" + std::to_string(index++) + ".gguf";
        parakeet_fixture::write_parakeet_fixture(path, o);
        const auto r =
            parakeet_transcription::transcribe(path, AURALIS_BACKEND_VULKAN, parakeet_transcription::tone(1.0));
        ASSERT_EQ(r.load, AURALIS_STATUS_OK) << "no Vulkan device: run with GGML_VK_VISIBLE_DEVICES=0";
        ASSERT_EQ(r.run, AURALIS_STATUS_OK);
        EXPECT_NE(r.backend.find("Vulkan"), std::string::npos) << r.backend;
        EXPECT_EQ(r.text, "hello world");
        ASSERT_EQ(r.tokens.size(), 2u);
        const bool tdt = c.head == parakeet_fixture::Head::kTdt;
        EXPECT_EQ(r.tokens[0].start_ms, 0);
        EXPECT_EQ(r.tokens[0].end_ms, tdt ? 160 : 80);
        EXPECT_EQ(r.tokens[1].start_ms, tdt ? 160 : 0);
        EXPECT_EQ(r.tokens[1].end_ms, tdt ? 400 : 80);
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
