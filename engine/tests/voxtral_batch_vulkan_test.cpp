// A batched Voxtral run on a graphics device (lavapipe) gives every clip
// the record the same batch gives on the CPU.
#include <gtest/gtest.h>

#include <vector>

#include "auralis.h"
#include "batch_comparison.h"
#include "voxtral_fixture.h"
#include "voxtral_loaded.h"

namespace {

namespace vf = voxtral_fixture;
namespace bc = batch_comparison;

TEST(VoxtralBatchOnVulkan, EveryClipGetsTheCpuRecord) {
    const fixture::ModelSpec description = vf::forced_description(vf::greeting_chain());
    const size_t W = size_t(vf::Geometry{}.window_samples());
    const std::vector<float> one = vf::clip(W / 2), two = vf::clip(W + 1), three = vf::clip(3 * W);
    // The clips are out of length order with a gap at index 2, so a result stored under the wrong
    // index would differ from the CPU's.
    const bc::Clips clips{&two, &one, nullptr, &three};
    vf::Loaded cpu(description, AURALIS_BACKEND_CPU);
    // Both sessions load the same description, which leaves the backend as the only difference.
    vf::Loaded gpu(description, AURALIS_BACKEND_VULKAN);
    ASSERT_EQ(gpu.status, AURALIS_STATUS_OK) << audio_llm_fixture::kNoVulkan;
    const auralis_run_params rp = vf::run_params();
    ASSERT_EQ(bc::run_batch(cpu.session(), clips, rp), AURALIS_STATUS_OK);
    ASSERT_EQ(bc::run_batch(gpu.session(), clips, rp), AURALIS_STATUS_OK);
    // The null entry counts as a sequence too, hence 4.
    EXPECT_EQ(vf::session_of(gpu).kv_batched.sequences, 4) << "the batched path ran";
    const auto& want = vf::session_of(cpu).batch_results;
    const auto& got = vf::session_of(gpu).batch_results;
    ASSERT_EQ(got.size(), clips.size());
    for (size_t i = 0; i < clips.size(); ++i) bc::expect_same(got[i], want[i], i);
    // The loop shows only that the two devices agree; this fixed text rules out both being wrong
    // in the same way.
    EXPECT_EQ(got[0].text, "hi");
}

}  // namespace
