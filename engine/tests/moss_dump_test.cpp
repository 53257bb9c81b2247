// The MOSS run with AURALIS_DUMP_DIR set, in a process of its own (the dump
// folder is read once per process): the prefill then keeps every position,
// the transcript is the same, and the stages are written under their names;
// a prompt longer than the prefill chunk dumps only its logits and says so.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "auralis.h"
#include "log_capture.h"
#include "moss_fixture.h"

namespace {

namespace mf = moss_fixture;

class MossDump : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(dumps); }
    void TearDown() override { std::filesystem::remove_all(folder); }
    bool dumped(const std::string& name) const { return std::filesystem::exists(dumps + "/" + name + ".f32"); }

    const std::string folder = fixture::temp_folder("moss_dump");
    const std::string dumps = folder + "/dumps";
    log_capture::ScopedEnv dump_dir{"AURALIS_DUMP_DIR", dumps};
};

TEST_F(MossDump, DumpingGivesTheSameTextAndWritesTheStages) {
    mf::Loaded loaded(mf::forced_description(mf::cycling_chain()));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    const auralis_status status = loaded.run(mf::clip(16000));
    EXPECT_TRUE(status == AURALIS_STATUS_OUTPUT_REPETITION || status == AURALIS_STATUS_OUTPUT_TRUNCATED) << status;
    EXPECT_EQ(loaded.text().rfind("Hello.", 0), 0u) << loaded.text();
    for (const char* name :
         {"enc.mel.in", "enc.pos_add.out", "enc.block.0.out", "enc.block.1.out", "enc.ln_post.out", "enc.merge.out",
          "enc.adaptor.out", "dec.token_emb", "dec.audio_injected", "dec.block.0.out", "dec.block.1.out",
          "dec.out_before_head", "dec.logits_raw", "dec.logits_raw.gen8"}) {
        EXPECT_TRUE(dumped(name)) << name;
    }
}

TEST_F(MossDump, AChunkedPrefillDumpsOnlyItsLogits) {
    log_capture::ScopedEnv chunk("AURALIS_PREFILL_CHUNK", "7");
    mf::Loaded loaded(mf::forced_description(mf::tagged_chain()));
    log_capture::LogCapture log;
    ASSERT_EQ(loaded.run(mf::clip(3200)), AURALIS_STATUS_OK);
    EXPECT_EQ(loaded.raw_text(), "[0.00][S1]Hello.[1.50]");
    EXPECT_TRUE(log.has(auralis::kLogWarning,
                        "moss run: T_prompt=11 exceeds the 7-token prefill chunk — only dec.logits_raw is dumped"))
        << log.all();
    EXPECT_TRUE(dumped("dec.logits_raw"));
    EXPECT_FALSE(dumped("dec.token_emb"));
}

}  // namespace
