// Batched Cohere and Canary runs on the Vulkan device, where the clips decode
// together: each clip's result equals its single run on mixed lengths, per-clip
// statuses sit beside decoded clips, the batched cache lives from call to
// call while the shape holds, and an abort before decoding leaves nothing.
// Each case loads a model of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>

#include "canary_fixture.h"
#include "cohere_fixture.h"
#include "cohere_transcription.h"
#include "encdec_batch_harness.h"
#include "log_capture.h"

namespace {

using cohere_transcription::tone;
using encdec_batch::BatchSession;
using encdec_batch::Clip;
using encdec_batch::clip_of;
using encdec_batch::ClipResult;

const char* const kHello = "\xE2\x96\x81hello";
const char* const kWorld = "\xE2\x96\x81world";
const char* const kBatchedCache = "kv_cache(batched): allocated";

std::vector<float> noise(double seconds, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    std::vector<float> pcm(static_cast<size_t>(seconds * 16000));
    for (float& x : pcm) x = u(rng);
    return pcm;
}

class EncDecBatchVulkan : public ::testing::Test {
protected:
    void SetUp() override { folder_ = fixture::temp_folder("encdec_batch_vulkan"); }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    std::string write(const fixture::ModelSpec& description, const std::string& name) {
        const std::string path = folder_ + "/" + name;
        description.write(path);
        return path;
    }
    static encdec_batch::SessionOptions vulkan(int32_t n_ctx = 0) {
        return {.backend = AURALIS_BACKEND_VULKAN, .n_ctx = n_ctx};
    }
    std::string folder_;
};

// Random weights, so that each clip's encoder output steers its text.
TEST_F(EncDecBatchVulkan, BatchedEqualsSingleRunsOnMixedLengths) {
    const std::vector<float> one = tone(1.0), two = noise(2.0, 5), three = noise(3.0, 6);
    const std::vector<Clip> clips = {clip_of(one), clip_of(three), clip_of(two)};
    const std::pair<const char*, fixture::ModelSpec> models[] = {
        {"cohere.gguf", cohere_fixture::make_cohere_file({})},
        {"canary.gguf", canary_fixture::make_canary_file({})},
    };
    for (const auto& [name, description] : models) {
        SCOPED_TRACE(name);
        BatchSession b(write(description, name), vulkan(24));
        ASSERT_EQ(b.load_status(), AURALIS_STATUS_OK) << "no Vulkan device: run with GGML_VK_VISIBLE_DEVICES=0";
        EXPECT_NE(b.backend().find("Vulkan"), std::string::npos) << b.backend();
        log_capture::LogCapture logs;
        ASSERT_EQ(b.batch(clips), AURALIS_STATUS_OK);
        EXPECT_EQ(logs.count(kBatchedCache), 1u);
        const std::vector<ClipResult> batched = b.results();
        EXPECT_EQ(batched, b.singles(clips));
    }
}

// The per-clip outcomes of a batch (encdec_batch_harness.h); the small
// context's 40 positions grow the first step graph from 32.
TEST_F(EncDecBatchVulkan, PerClipStatuses) {
    const std::string cycling =
        write(cohere_fixture::make_cohere_file(cohere_fixture::forced({kHello, kWorld}, true)), "cycling.gguf");
    const encdec_batch::StatusAudio audio;
    for (const encdec_batch::StatusCase& c : encdec_batch::status_cases(audio)) {
        SCOPED_TRACE(c.what);
        BatchSession b(cycling, vulkan(c.n_ctx));
        ASSERT_EQ(b.load_status(), AURALIS_STATUS_OK);
        encdec_batch::check_statuses(b, c);
    }
}

// Two calls of one shape share the cache; another longest clip re-creates
// it. The cache holds the small context's 40 positions.
TEST_F(EncDecBatchVulkan, CacheLivesWhileTheShapeHolds) {
    BatchSession b(
        write(canary_fixture::make_canary_file(canary_fixture::forced({{"<|pnc|>", kHello}, {kHello, "</s>"}})),
              "canary.gguf"),
        vulkan(40));
    ASSERT_EQ(b.load_status(), AURALIS_STATUS_OK);
    const std::vector<float> one = tone(1.0), two = tone(2.0);
    log_capture::LogCapture logs;
    for (const auto& clips : {std::vector{clip_of(one), clip_of(two)}, std::vector{clip_of(two), clip_of(one)},
                              std::vector{clip_of(one), clip_of(one)}}) {
        ASSERT_EQ(b.batch(clips), AURALIS_STATUS_OK);
        const std::vector<ClipResult> results = b.results();
        ASSERT_EQ(results.size(), 2u);
        EXPECT_EQ(results[0].text, "hello");
        EXPECT_EQ(results[1].text, "hello");
    }
    EXPECT_EQ(logs.count(kBatchedCache), 2u) << logs.all();
    EXPECT_TRUE(logs.has("n_ctx=40")) << logs.all();
}

bool abort_now(void*) { return true; }

TEST_F(EncDecBatchVulkan, AbortBeforeDecodingGivesNoResults) {
    BatchSession b(write(cohere_fixture::make_cohere_file(cohere_fixture::forced({kHello})), "forced.gguf"), vulkan());
    ASSERT_EQ(b.load_status(), AURALIS_STATUS_OK);
    const std::vector<float> one = tone(1.0);
    b.session().abort_cb = abort_now;
    EXPECT_EQ(b.batch({clip_of(one), clip_of(one)}), AURALIS_STATUS_ABORTED);
    EXPECT_TRUE(b.results().empty());
}

}  // namespace
