// The Granite speech run with AURALIS_DUMP_DIR set, in a process of its own
// (the dump folder is read once per process): the transcript is the same,
// and the stages of the front end, the encoder, the projector and the
// decoder's prefill are written under their graph names; a batch runs its
// clips one by one.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "auralis.h"
#include "batch_comparison.h"
#include "granite_speech_forced.h"
#include "granite_speech_run_loaded.h"
#include "log_capture.h"

namespace {

namespace gf = granite_speech_fixture;

TEST(GraniteSpeechDump, DumpingGivesTheSameTextAndWritesTheStages) {
    const std::string folder = fixture::temp_folder("granite_speech_dump");
    const std::string dumps = folder + "/dumps";
    std::filesystem::create_directories(dumps);
    log_capture::ScopedEnv dump_dir("AURALIS_DUMP_DIR", dumps);
    gf::RunLoaded loaded(gf::forced_file(gf::hello_chain));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    ASSERT_EQ(loaded.run(audio_llm_fixture::clip(16000)), AURALIS_STATUS_OK);
    EXPECT_EQ(loaded.text(), " hello world");
    for (const char* name :
         {"enc.mel.in", "enc.input_linear.out", "enc.block.0.out", "enc.block.1.out", "enc.block.2.out", "enc.out",
          "proj.qformer.out", "proj.out", "dec.token_emb", "dec.audio_injected", "dec.block.0.out", "dec.block.1.out",
          "dec.out_before_head", "dec.logits_raw"}) {
        EXPECT_TRUE(std::filesystem::exists(dumps + "/" + name + ".f32")) << name;
    }
    std::filesystem::remove_all(folder);
}

TEST(GraniteSpeechDump, ABatchRunsItsClipsOneByOne) {
    const std::string folder = fixture::temp_folder("granite_speech_dump_batch");
    std::filesystem::create_directories(folder);
    log_capture::ScopedEnv dump_dir("AURALIS_DUMP_DIR", folder);
    gf::RunLoaded loaded(gf::forced_file(gf::hello_chain));
    const std::vector<float> one = audio_llm_fixture::clip(16000), two = audio_llm_fixture::clip(32000);
    auralis_run_params rp;
    auralis_run_params_init(&rp);
    log_capture::LogCapture log;
    batch_comparison::expect_batch_equals_single_runs(loaded.session(), {&one, &two}, rp);
    EXPECT_FALSE(log.has("batched KV cache made for")) << log.all();
    std::filesystem::remove_all(folder);
}

}  // namespace
