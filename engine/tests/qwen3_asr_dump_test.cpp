// The Qwen3-ASR run with AURALIS_DUMP_DIR set, in a process of its own (the
// dump folder is read once per process): the prefill then keeps every
// position, the transcript is the same, and the stages are written; with
// AURALIS_PERF_DEBUG the run logs its breakdown. A batch runs its clips one
// by one, as single runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "auralis.h"
#include "log_capture.h"
#include "qwen3_asr_fixture.h"
#include "qwen3_asr_session_helpers.h"

namespace {

namespace qf = qwen3_asr_fixture;

// The dump folder of the whole program, as the engine reads it only once;
// removed when the tests end.
class DumpFolder : public testing::Environment {
public:
    static const std::string& path() {
        static const std::string folder = [] {
            const std::string dumps = fixture::temp_folder("qwen3_asr_dump") + "/dumps";
            std::filesystem::create_directories(dumps);
            return dumps;
        }();
        return folder;
    }
    void TearDown() override { std::filesystem::remove_all(std::filesystem::path(path()).parent_path()); }
};

testing::Environment* const kDumpFolder = testing::AddGlobalTestEnvironment(new DumpFolder);

TEST(Qwen3AsrDump, DumpingGivesTheSameTextAndWritesTheStages) {
    const std::string dumps = DumpFolder::path();
    log_capture::ScopedEnv dump_dir("AURALIS_DUMP_DIR", dumps);
    log_capture::ScopedEnv perf("AURALIS_PERF_DEBUG", "1");
    qf::Loaded loaded(qf::forced_description(qf::hi_chain()));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    log_capture::LogCapture log;
    ASSERT_EQ(loaded.run(qf::clip(16000)), AURALIS_STATUS_OK);
    EXPECT_EQ(loaded.text(), " hi");
    EXPECT_EQ(loaded.language(), "en");
    for (const char* name : {"enc.mel.in", "enc.subsample.out", "enc.pos_add.out", "enc.block.0.out", "enc.block.1.out",
                             "enc.ln_post.out", "enc.proj.out", "dec.token_emb", "dec.audio_injected",
                             "dec.block.0.out", "dec.block.1.out", "dec.out_before_head", "dec.logits_raw"}) {
        EXPECT_TRUE(std::filesystem::exists(dumps + "/" + name + ".f32")) << name;
    }
    EXPECT_TRUE(log.has(auralis::kLogDebug, "qwen3_asr perf breakdown:\n  mel ")) << log.all();
    EXPECT_TRUE(log.has(auralis::kLogDebug, "(4 steps,")) << log.all();
}

TEST(Qwen3AsrDump, ABatchRunsItsClipsOneByOne) {
    log_capture::ScopedEnv dump_dir("AURALIS_DUMP_DIR", DumpFolder::path());
    qf::Loaded loaded(qf::forced_description(qf::hi_chain()));
    const std::vector<float> short_clip = qf::clip(8000), long_clip = qf::clip(16000);
    log_capture::LogCapture log;
    ASSERT_EQ(qf::run_batch(loaded, {&short_clip, &long_clip}), AURALIS_STATUS_OK);
    EXPECT_FALSE(log.has("batched KV cache made")) << log.all();
    ASSERT_EQ(qf::batch_results(loaded).size(), 2u);
    for (const auralis_batch_result& r : qf::batch_results(loaded)) {
        EXPECT_EQ(r.status, AURALIS_STATUS_OK);
        EXPECT_EQ(r.text, " hi");
        EXPECT_EQ(r.language, "en");
    }
}

}  // namespace
