// The Canary-Qwen run with AURALIS_DUMP_DIR and AURALIS_PERF_DEBUG set, in a
// process of its own (the dump folder is read once per process): the
// prefill then keeps every position, the transcript is the same, the stages
// are written under their names, and the decode logs its profile.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "auralis.h"
#include "canary_qwen_fixture.h"
#include "log_capture.h"

namespace {

namespace cf = canary_qwen_fixture;

TEST(CanaryQwenDump, DumpingGivesTheSameTextAndWritesTheStages) {
    const std::string folder = fixture::temp_folder("canary_qwen_dump");
    const std::string dumps = folder + "/dumps";
    std::filesystem::create_directories(dumps);
    log_capture::ScopedEnv dump_dir("AURALIS_DUMP_DIR", dumps);
    log_capture::ScopedEnv perf("AURALIS_PERF_DEBUG", "1");
    cf::Options o;
    o.enc_layers = 3;
    o.dec_layers = 3;
    cf::Loaded loaded(cf::forced_description(cf::cycling_chain(), o));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    log_capture::LogCapture log;
    ASSERT_EQ(loaded.run(cf::clip(16000)), AURALIS_STATUS_OUTPUT_REPETITION);
    EXPECT_EQ(loaded.text(), " hello world");
    for (const char* name :
         {"enc.mel.in", "enc.pos_emb", "enc.pre_encode.out", "enc.block.0.out", "enc.block.1.out", "enc.block.2.out",
          "enc.final", "perception.proj.out", "dec.token_emb", "dec.audio_injected", "dec.block.0.out",
          "dec.block.1.out", "dec.block.2.out", "dec.out_before_head", "dec.logits_raw.gen0", "dec.logits_raw.gen8"}) {
        EXPECT_TRUE(std::filesystem::exists(dumps + "/" + name + ".f32")) << name;
    }
    EXPECT_TRUE(log.has(auralis::kLogDebug, "[profile_decode] step graph: n_nodes=")) << log.all();
    EXPECT_TRUE(log.has(auralis::kLogDebug, "[profile_decode] prefill_compute=")) << log.all();
    EXPECT_TRUE(log.has(auralis::kLogDebug, "[profile_decode] per-step compute ms: mean=")) << log.all();
    std::filesystem::remove_all(folder);
}

}  // namespace
