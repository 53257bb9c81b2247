// The Canary run on the Vulkan device: a forced model with the encoder
// projection transcribes and translates with the reusable step graph.
#include <gtest/gtest.h>

#include <filesystem>

#include "canary_fixture.h"
#include "cohere_transcription.h"

namespace {

// Writes one forced model with F16 kernels and an encoder projection, then runs it twice on the
// Vulkan backend through the same request object, first to transcribe and then to translate.
TEST(CanaryVulkan, ForcedModelTranscribesAndTranslates) {
    const std::string folder = fixture::temp_folder("canary_vulkan");
    const std::string hello = "\xE2\x96\x81hello", world = "\xE2\x96\x81world";
    canary_fixture::Options o =
        canary_fixture::forced({{"<|pnc|>", hello}, {hello, world}, {world, "</s>"}, {"<|nopnc|>", world}});
    o.projection = true;
    o.hidden = 24;
    o.kernel_type = GGML_TYPE_F16;
    const std::string path = folder + "/model.gguf";
    canary_fixture::make_canary_file(o).write(path);
    cohere_transcription::Request request;
    request.backend = AURALIS_BACKEND_VULKAN;
    const auto plain = cohere_transcription::transcribe(path, cohere_transcription::tone(1.0), request);
    ASSERT_EQ(plain.load, AURALIS_STATUS_OK) << "no Vulkan device: run with GGML_VK_VISIBLE_DEVICES=0";
    ASSERT_EQ(plain.run, AURALIS_STATUS_OK);
    // A run that ended up on the CPU would give the same text, so the backend's name is checked as
    // well.
    EXPECT_NE(plain.backend.find("Vulkan"), std::string::npos) << plain.backend;
    EXPECT_EQ(plain.text, "hello world");
    request.task = AURALIS_TASK_TRANSLATE;
    request.language = "de";
    request.target_language = "en";
    // With punctuation off the chain starts at <|nopnc|>, so the second text differs from the
    // first and shows that the changed request took effect.
    request.pnc = AURALIS_TOGGLE_OFF;
    EXPECT_EQ(cohere_transcription::transcribe(path, cohere_transcription::tone(1.0), request).text, "world");
    std::filesystem::remove_all(folder);
}

}  // namespace
