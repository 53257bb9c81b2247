// Granite 5 CTC on the Vulkan device (the CPU behind it for what the device
// cannot run): the forced-output model transcribes to the known text alone
// and in a batch, and the ragged batch graph gives the CPU's logits. No
// device is a failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "arch/granite5_ctc/granite5_ctc_model.h"
#include "arch/registry.h"
#include "attention_reference.h"
#include "granite5_ctc_fixture.h"
#include "granite5_ctc_loaded.h"
#include "vulkan_device.h"

namespace {

// The device may multiply in half precision.
constexpr double kDeviceTolerance = 5e-3;

// Takes a sample count, not seconds. Equal arguments must give equal audio, as the CPU comparison
// below builds its clips twice.
std::vector<float> noise(size_t count, uint32_t seed) {
    return fixture::fill_values(fixture::Fill::random(seed, 0.3f), count);
}

class Granite5CtcVulkan : public granite5_fixture::ModelFiles {
protected:
    Granite5CtcVulkan() : ModelFiles("granite5_ctc_vulkan") {}
};

TEST_F(Granite5CtcVulkan, ForcedModelTranscribesAloneAndInABatch) {
    granite5_fixture::Options o = granite5_fixture::forced(granite5_fixture::kHello);
    o.kernel_type = GGML_TYPE_F16;
    granite5_fixture::Loaded loaded(write(o), AURALIS_BACKEND_VULKAN);
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK) << kNoVulkanDevice;
    // A model that ended up on the CPU would still transcribe "hello", so the text checks alone
    // could not show that the device was used.
    EXPECT_NE(std::string(auralis_model_backend_name(loaded.handle())).find("Vulkan"), std::string::npos);
    auralis_session* session = &loaded.session();
    // 16000 and 8000 samples: the second clip is half as long, so the batch needs padding.
    const std::vector<float> a = noise(16000, 1), b = noise(8000, 2);
    ASSERT_EQ(auralis_run(session, a.data(), int32_t(a.size()), nullptr), AURALIS_STATUS_OK);
    EXPECT_STREQ(auralis_result_text(session), "hello");
    const float* clips[2] = {a.data(), b.data()};
    const int32_t counts[2] = {int32_t(a.size()), int32_t(b.size())};
    ASSERT_EQ(auralis::find_builtin_arch("granite_speech5_ctc")->run_batch(session, clips, counts, 2, nullptr),
              AURALIS_STATUS_OK);
    // Guards the loop below, which would pass without checking anything if the results were empty.
    ASSERT_EQ(session->batch_results.size(), 2u);
    for (const auralis_batch_result& r : session->batch_results) {
        EXPECT_EQ(r.status, AURALIS_STATUS_OK);
        EXPECT_EQ(r.text, "hello");
    }
}

TEST_F(Granite5CtcVulkan, RaggedBatchGraphMatchesTheCpu) {
    const std::string path = write(granite5_fixture::Options{});
    // Declared outside the block so that the logits outlive the CPU model, which goes out of scope
    // before the device model is loaded from the same file.
    std::vector<std::vector<float>> on_cpu;
    {
        granite5_fixture::Loaded cpu(path, AURALIS_BACKEND_CPU);
        ASSERT_EQ(cpu.status, AURALIS_STATUS_OK);
        // 1600 and 960 samples, a ragged pair. The device gets the same counts and seeds, so any
        // difference in the logits comes from the backend.
        on_cpu = cpu.encode({noise(100 * 16, 3), noise(60 * 16, 4)});
        ASSERT_EQ(on_cpu.size(), 2u) << cpu.encoded;
    }
    granite5_fixture::Loaded device(path, AURALIS_BACKEND_VULKAN);
    ASSERT_EQ(device.status, AURALIS_STATUS_OK) << kNoVulkanDevice;
    const std::vector<std::vector<float>> got = device.encode({noise(100 * 16, 3), noise(60 * 16, 4)});
    ASSERT_EQ(got.size(), 2u) << device.encoded;
    for (size_t c = 0; c < 2; ++c) {
        // An equal size per clip means the device kept the same number of output values, which the
        // value comparison needs.
        ASSERT_EQ(got[c].size(), on_cpu[c].size()) << c;
        EXPECT_LT(ref::relative_rms(got[c], on_cpu[c]), kDeviceTolerance) << c;
    }
}

}  // namespace
