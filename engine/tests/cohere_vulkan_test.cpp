// The Cohere run on the Vulkan device, where the greedy steps reuse one step
// graph over a window of positions: forced chains transcribe as on the CPU,
// and a cycling chain stops at the repetition guard.
#include <gtest/gtest.h>

#include <filesystem>

#include "cohere_fixture.h"
#include "cohere_transcription.h"
#include "log_capture.h"

namespace {

using cohere_transcription::Request;
using cohere_transcription::tone;

TEST(CohereVulkan, ForcedChainsTranscribeWithTheReusableStepGraph) {
    const std::string folder = fixture::temp_folder("cohere_vulkan");
    Request vulkan;
    vulkan.backend = AURALIS_BACKEND_VULKAN;
    {
        cohere_fixture::Options o = cohere_fixture::forced({"\xE2\x96\x81hello", "\xE2\x96\x81world"});
        o.matrix_type = GGML_TYPE_Q8_0;
        o.kernel_type = GGML_TYPE_F16;
        o.activation = "swish";
        const std::string path = folder + "/forced.gguf";
        cohere_fixture::make_cohere_file(o).write(path);
        const auto r = cohere_transcription::transcribe(path, {tone(1.0), tone(2.0)}, vulkan);
        ASSERT_EQ(r.load, AURALIS_STATUS_OK) << "no Vulkan device: run with GGML_VK_VISIBLE_DEVICES=0";
        ASSERT_EQ(r.run, AURALIS_STATUS_OK);
        EXPECT_NE(r.backend.find("Vulkan"), std::string::npos) << r.backend;
        EXPECT_EQ(r.text, "hello world");
    }
    {
        log_capture::LogCapture logs;
        const std::string path = folder + "/cycling.gguf";
        cohere_fixture::make_cohere_file(cohere_fixture::forced({"\xE2\x96\x81world", "."}, true)).write(path);
        const auto r = cohere_transcription::transcribe(path, tone(1.0), vulkan);
        ASSERT_EQ(r.run, AURALIS_STATUS_OUTPUT_REPETITION);
        EXPECT_EQ(r.text, "world.");
        EXPECT_TRUE(logs.has("cohere run: output began repeating a 2-token block"));
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
