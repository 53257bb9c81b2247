// Both Whisper file kinds load on the Vulkan device, keep their weights
// there with the same bytes as on the CPU, and open sessions.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "arch/whisper/whisper_model.h"
#include "whisper_fixture.h"
#include "whisper_graph_runs.h"
#include "whisper_loading.h"

namespace {

using auralis::whisper::WhisperModel;
using whisper_loading::bytes_of;
using whisper_loading::loaded;
using whisper_loading::ModelPtr;

TEST(WhisperVulkan, BothFileKindsLoadOnTheDeviceAndOpenSessions) {
    whisper_fixture::Options o;
    o.enc_layers = 1;
    o.dec_layers = 1;
    o.d_model = 32;
    o.kernel_type = GGML_TYPE_F16;
    o.matrix_type = GGML_TYPE_Q8_0;
    const whisper_fixture::Description d = whisper_fixture::describe_twin(o);
    const std::string folder = fixture::temp_folder("whisper_vulkan");
    const std::string files[] = {folder + "/m.bin", folder + "/m.gguf"};
    whisper_fixture::legacy_file(d).write(files[0]);
    whisper_fixture::gguf_spec(d).write(files[1]);
    for (const std::string& path : files) {
        const ModelPtr on_device = loaded(path, AURALIS_BACKEND_VULKAN);
        const ModelPtr on_cpu = loaded(path, AURALIS_BACKEND_CPU);
        ASSERT_NE(on_device, nullptr);
        ASSERT_NE(on_cpu, nullptr);
        const auto& gpu = *static_cast<const WhisperModel*>(on_device.get());
        const auto& cpu = *static_cast<const WhisperModel*>(on_cpu.get());
        EXPECT_NE(gpu.backend_name.find("Vulkan"), std::string::npos) << gpu.backend_name;
        const ggml_tensor* embedding = gpu.weights.dec_token_embd;
        ASSERT_NE(embedding->buffer, nullptr);
        EXPECT_FALSE(ggml_backend_buffer_is_host(embedding->buffer)) << path;
        EXPECT_EQ(bytes_of(embedding), bytes_of(cpu.weights.dec_token_embd)) << path;
        EXPECT_EQ(bytes_of(gpu.weights.enc_conv0_b), bytes_of(cpu.weights.enc_conv0_b)) << path;
        EXPECT_EQ(bytes_of(gpu.weights.frontend_window), bytes_of(cpu.weights.frontend_window)) << path;
        auralis_session* session = nullptr;
        ASSERT_EQ(auralis_session_init(on_device.get(), nullptr, &session), AURALIS_STATUS_OK);
        auralis_session_free(session);
    }
    std::filesystem::remove_all(folder);
}

// The encoder, the cross pass and the fixed step graph (the road steps take
// on a graphics device) give the processor's states and logits.
TEST(WhisperVulkan, EncoderAndFixedStepGraphMatchTheProcessor) {
    using namespace whisper_graph_runs;
    const whisper_fixture::Options o = tiny();
    const Loaded gpu(o, AURALIS_BACKEND_VULKAN);
    const Loaded cpu(o, AURALIS_BACKEND_CPU);
    ASSERT_NE(gpu.model, nullptr);
    EXPECT_TRUE(whisper_uses_step_graph(gpu.m()));
    EXPECT_FALSE(whisper_uses_step_graph(cpu.m()));
    const std::vector<float> mel = random_frames(200, 80, 21);
    // A one-token prompt: a longer prompt graph corrupts host memory on
    // lavapipe (open; the processor runs it).
    const std::vector<int32_t> prompt{50258}, steps{50259, 50359, 300, 270};
    SessionPtr gs = gpu.session(), cs = cpu.session();
    const Decoded on_gpu = decode(gpu, whisper_session(gs), mel, 200, prompt, steps);
    const Decoded on_cpu = decode(cpu, whisper_session(cs), mel, 200, prompt, steps);
    EXPECT_LT(whisper_reference::relative_rms(enc_out_of(whisper_session(gs)), enc_out_of(whisper_session(cs))), 1e-3);
    EXPECT_LT(whisper_reference::relative_rms(on_gpu.prompt_logits, on_cpu.prompt_logits), 1e-3);
    ASSERT_EQ(on_gpu.step_logits.size(), steps.size());
    for (size_t k = 0; k < steps.size(); ++k) {
        EXPECT_LT(whisper_reference::relative_rms(on_gpu.step_logits[k], on_cpu.step_logits[k]), 1e-3) << "step " << k;
    }
}

}  // namespace
