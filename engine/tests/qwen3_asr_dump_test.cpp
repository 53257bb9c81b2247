// The Qwen3-ASR run with AURALIS_DUMP_DIR set, in a process of its own (the
// dump folder is read once per process): the prefill then keeps every
// position, the transcript is the same, and the stages are written; with
// AURALIS_PERF_DEBUG the run logs its breakdown.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "auralis.h"
#include "log_capture.h"
#include "qwen3_asr_fixture.h"

namespace {

namespace qf = qwen3_asr_fixture;

TEST(Qwen3AsrDump, DumpingGivesTheSameTextAndWritesTheStages) {
    const std::string folder = fixture::temp_folder("qwen3_asr_dump");
    const std::string dumps = folder + "/dumps";
    std::filesystem::create_directories(dumps);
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
    std::filesystem::remove_all(folder);
}

}  // namespace
