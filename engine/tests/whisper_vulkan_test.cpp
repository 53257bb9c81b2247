// Both Whisper file kinds load on the Vulkan device, keep their weights
// there with the same bytes as on the CPU, and open sessions.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "arch/whisper/whisper_model.h"
#include "whisper_fixture.h"
#include "whisper_loading.h"

namespace {

using auralis::whisper::WhisperModel;
using whisper_loading::bytes_of;
using whisper_loading::loaded;
using whisper_loading::ModelPtr;

// Writes one model description into both containers, then loads each file twice. The CPU copy is
// the reference, so the weight bytes are compared between devices and not against numbers kept in
// the test.
TEST(WhisperVulkan, BothFileKindsLoadOnTheDeviceAndOpenSessions) {
    whisper_fixture::Options o;
    o.enc_layers = 1;
    o.dec_layers = 1;
    // A Q8_0 block in ggml holds 32 elements, so a matrix row of 32 fills exactly one block. A
    // width that is no multiple of 32 could not be stored in that type.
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
        // The casts need both loads to have worked; the fatal assertions above leave the test
        // before a null pointer is dereferenced.
        const auto& gpu = *static_cast<const WhisperModel*>(on_device.get());
        const auto& cpu = *static_cast<const WhisperModel*>(on_cpu.get());
        EXPECT_NE(gpu.backend_name.find("Vulkan"), std::string::npos) << gpu.backend_name;
        const ggml_tensor* embedding = gpu.weights.dec_token_embd;
        ASSERT_NE(embedding->buffer, nullptr);
        // Equal bytes alone would also pass if the weights had stayed in main memory, so the
        // buffer itself must be one the host cannot address directly.
        EXPECT_FALSE(ggml_backend_buffer_is_host(embedding->buffer)) << path;
        EXPECT_EQ(bytes_of(embedding), bytes_of(cpu.weights.dec_token_embd)) << path;
        EXPECT_EQ(bytes_of(gpu.weights.enc_conv0_b), bytes_of(cpu.weights.enc_conv0_b)) << path;
        EXPECT_EQ(bytes_of(gpu.weights.frontend_window), bytes_of(cpu.weights.frontend_window)) << path;
        auralis_session* session = nullptr;
        // The model outlives the session: on_device keeps it until the end of this loop turn,
        // after the session has been freed.
        ASSERT_EQ(auralis_session_init(on_device.get(), nullptr, &session), AURALIS_STATUS_OK);
        auralis_session_free(session);
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
