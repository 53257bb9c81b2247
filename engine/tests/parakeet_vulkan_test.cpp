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

// The program keeps one session for every dictation: each run ends its
// compute pass (the scheduler and its device buffers are freed) and the next
// one computes on the device again.
TEST(ParakeetVulkan, OneSessionTranscribesDictationAfterDictation) {
    const std::string folder = fixture::temp_folder("parakeet_vulkan_runs");
    parakeet_fixture::Options o;
    o.kernel_type = GGML_TYPE_F16;
    o.matrix_type = GGML_TYPE_F16;
    o.forced_text = "hello world";
    o.forced_durations = {2, 3};
    const std::string path = folder + "/m.gguf";
    parakeet_fixture::write_parakeet_fixture(path, o);
    auralis_model_params mp;
    auralis_model_params_init(&mp);
    mp.backend = AURALIS_BACKEND_VULKAN;
    auralis_model* model = nullptr;
    ASSERT_EQ(auralis_model_load_file(path.c_str(), &mp, &model), AURALIS_STATUS_OK)
        << "no Vulkan device: run with GGML_VK_VISIBLE_DEVICES=0";
    auralis_session_params sp;
    auralis_session_params_init(&sp);
    sp.n_threads = 2;
    auralis_session* session = nullptr;
    ASSERT_EQ(auralis_session_init(model, &sp, &session), AURALIS_STATUS_OK);
    auralis_run_params rp;
    auralis_run_params_init(&rp);
    for (double seconds : {1.0, 0.5, 1.5, 1.0, 0.7, 1.2}) {
        SCOPED_TRACE(seconds);
        const std::vector<float> pcm = parakeet_transcription::tone(seconds);
        ASSERT_EQ(auralis_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), &rp), AURALIS_STATUS_OK);
        EXPECT_STREQ(auralis_result_text(session), "hello world");
    }
    auralis_session_free(session);
    auralis_model_free(model);
    std::filesystem::remove_all(folder);
}

}  // namespace
