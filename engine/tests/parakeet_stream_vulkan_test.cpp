// A cache-aware stream on the Vulkan device: the chunk graphs run there and
// give the CPU stream's encoder frames and tokens.
#include <gtest/gtest.h>

#include <filesystem>

#include "parakeet_stream_support.h"

namespace {

using parakeet_stream_support::Loaded;

// Writes one model file, loads it once per backend and streams the same 1.5-second clip through
// both, with the CPU result as the reference. Encoder frames may differ by a small relative error,
// while token ids and the frames they fall on must match exactly.
TEST(ParakeetStreamVulkan, CacheAwareStreamEqualsTheCpuStream) {
    const std::string folder = fixture::temp_folder("parakeet_stream_vulkan");
    const std::string path = folder + "/m.gguf";
    parakeet_stream_support::equivalence_model().write(path);
    const std::vector<float> pcm = parakeet_stream_support::clip(1.5);
    Loaded cpu, vulkan;
    parakeet_stream_support::load(cpu, path, AURALIS_BACKEND_CPU);
    parakeet_stream_support::load(vulkan, path, AURALIS_BACKEND_VULKAN);
    // Without this check a load that ended on another device would compare equal and prove nothing
    // about Vulkan.
    ASSERT_NE(std::string(auralis_model_backend_name(vulkan.model)).find("Vulkan"), std::string::npos)
        << "no Vulkan device: run with GGML_VK_VISIBLE_DEVICES=0";
    const auto a = parakeet_stream_support::stream(cpu, pcm, 1000);
    const auto b = parakeet_stream_support::stream(vulkan, pcm, 1000);
    ASSERT_TRUE(a.frames_complete && b.frames_complete);
    // Fatal, so the frame comparison below gets two vectors of the same length.
    ASSERT_EQ(a.frames.size(), b.frames.size());
    EXPECT_LE(parakeet_stream_support::worst_relative(b.frames, a.frames), 1e-3);
    EXPECT_EQ(a.ids, b.ids);
    EXPECT_EQ(a.token_frames, b.token_frames);
    std::filesystem::remove_all(folder);
}

}  // namespace
