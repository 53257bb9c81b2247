// The batched decoder step and the batched cross-attention on ggml's Vulkan
// backend, with F16 caches in a device buffer, against the same graphs on
// the CPU: outputs and the rows the step writes. No device is a failure.
#include <gtest/gtest.h>

#include "attention_reference.h"
#include "blocks/decoder_attention/enc_dec_attention.h"
#include "encdec_fixture.h"
#include "vulkan_device.h"

namespace {

// Each test builds the same graph twice, once on a Vulkan backend and once with a null backend for
// the CPU, and compares the results by relative RMS. Both runs use the same seeds for inputs,
// weights and starting caches, so a difference comes from the backend. The step also reads its
// caches back after the run, because it writes rows into them besides producing an output.
constexpr double kDeviceTolerance = 2e-2;  // relative RMS; F16 caches and masks
constexpr int64_t kD = 64, kHeads = 4, kLayers = 2, kCtx = 12, kEnc = 10, kSeqs = 3;
constexpr int32_t kLayer = 1;

// The static is drawn once from a fixed seed, so both runs start from identical contents: 2 * 3 *
// 12 = 72 self-attention rows and 2 * 3 * 10 = 60 cross-attention rows.
const CacheValues& initial_caches() {
    static const CacheValues values = random_caches(kD, kLayers * kSeqs * kCtx, kLayers * kSeqs * kEnc, 21);
    return values;
}

struct StepResult {
    std::vector<float> out;
    CacheValues caches;
};

StepResult batched_step(ggml_backend_t device) {
    // The sequences stand at different positions. The mask below shows 3, 6 and 10 rows, that is
    // position + 1, so each sequence sees its past and the row it writes. n_kv = 10 just covers
    // the last position, 9.
    const std::vector<int64_t> positions = {2, 5, 9};
    const int32_t n_kv = 10;
    CacheFixture caches(GGML_TYPE_F16, initial_caches(), kCtx, kEnc, kSeqs, device);
    GraphRunner runner(2, device);
    AttentionWeights w(runner, kD, true, 60);
    ggml_tensor* x = runner.input(GGML_TYPE_F32, {kD, kSeqs}, random_values(size_t(kD * kSeqs), 7));
    ggml_tensor* mask = runner.input(GGML_TYPE_F16, {n_kv, 1, 1, kSeqs}, visible_rows(n_kv, {3, 6, 10}));
    ggml_tensor* rows = row_input(runner, kSeqs);
    ggml_tensor* out = auralis::self_attn_step_batched(runner.ctx(), runner.graph(), x, caches.cache(), mask, rows,
                                                       w.projections(), {kHeads, kD, kLayer, n_kv}, kSeqs);
    if (out == nullptr) return {};
    StepResult result;
    result.out = runner.run_one(out, [&] { set_rows_input(rows, positions); });
    if (device != nullptr) {
        // Without this check the comparison could pass with all nodes executed on the CPU.
        EXPECT_GT(runner.device_nodes(), 0);
    }
    // The rows are written only when the graph executes, so the caches must be read after run_one.
    result.caches = caches.read();
    return result;
}

std::vector<float> batched_cross(ggml_backend_t device) {
    CacheFixture caches(GGML_TYPE_F16, initial_caches(), kCtx, kEnc, kSeqs, device);
    GraphRunner runner(2, device);
    AttentionWeights w(runner, kD, true, 70);
    ggml_tensor* x = runner.input(GGML_TYPE_F32, {kD, kSeqs}, random_values(size_t(kD * kSeqs), 8));
    // The visible lengths 10, 6 and 3 leave the first sequence unmasked and hide 4 and 7 of the 10
    // encoder rows from the others.
    ggml_tensor* mask = runner.input(GGML_TYPE_F16, {kEnc, 1, 1, kSeqs}, visible_rows(kEnc, {10, 6, 3}));
    ggml_tensor* out = auralis::cross_attn_batched(runner.ctx(), x, caches.cache(), mask, w.projections(),
                                                   {kHeads, kD, kLayer, kEnc}, kSeqs);
    if (out == nullptr) return {};
    std::vector<float> values = runner.run_one(out);
    if (device != nullptr) {
        EXPECT_GT(runner.device_nodes(), 0);
    }
    return values;
}

TEST(EncDecVulkan, BatchedStepMatchesTheCpu) {
    OwnedBackend device = first_vulkan_device();
    ASSERT_NE(device, nullptr) << kNoVulkanDevice;
    const StepResult got = batched_step(device.get());
    const StepResult expected = batched_step(nullptr);
    // The helper returns an empty result when the graph could not be built; the test stops here
    // rather than compare against nothing.
    ASSERT_FALSE(expected.out.empty());
    EXPECT_LT(ref::relative_rms(got.out, expected.out), kDeviceTolerance);
    EXPECT_LT(ref::relative_rms(got.caches.self_k, expected.caches.self_k), kDeviceTolerance);
    EXPECT_LT(ref::relative_rms(got.caches.self_v, expected.caches.self_v), kDeviceTolerance);
}

TEST(EncDecVulkan, BatchedCrossMatchesTheCpu) {
    OwnedBackend device = first_vulkan_device();
    ASSERT_NE(device, nullptr) << kNoVulkanDevice;
    const std::vector<float> got = batched_cross(device.get());
    const std::vector<float> expected = batched_cross(nullptr);
    ASSERT_FALSE(expected.empty());
    EXPECT_LT(ref::relative_rms(got, expected), kDeviceTolerance);
}

}  // namespace
