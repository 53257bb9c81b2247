// The FunASR-Nano run with AURALIS_DUMP_DIR set, in a process of its own
// (the dump folder is read once per process): the prefill then keeps every
// position, the transcript is the same, and the stages of the front end,
// the encoder, the adaptor and the decoder are written, the eighth step's
// logits among them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "auralis.h"
#include "funasr_nano_fixture.h"
#include "log_capture.h"

namespace {

namespace ff = funasr_nano_fixture;

TEST(FunAsrNanoDump, DumpingGivesTheSameTextAndWritesTheStages) {
    const std::string folder = fixture::temp_folder("funasr_nano_dump");
    const std::string dumps = folder + "/dumps";
    std::filesystem::create_directories(dumps);
    log_capture::ScopedEnv dump_dir("AURALIS_DUMP_DIR", dumps);
    ff::Loaded loaded(ff::forced_description(ff::cycling_chain()));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    ASSERT_EQ(loaded.run(ff::clip(16000)), AURALIS_STATUS_OUTPUT_REPETITION);
    EXPECT_EQ(loaded.text(), " hello world");
    for (const char* name :
         {"frontend.fbank.lfr.cmvn.out", "enc.embed.out", "enc.encoders0.0.out", "enc.encoders.0.out",
          "enc.encoders.1.out", "enc.after_norm.out", "enc.tp_encoders.0.out", "enc.tp_norm.out", "adaptor.linear1.out",
          "adaptor.linear2.out", "adaptor.blocks.0.out", "adaptor.out", "dec.token_emb", "dec.inputs_embeds.with_audio",
          "dec.block.0.out", "dec.block.1.out", "dec.out_before_head", "dec.logits_raw.prefill",
          "dec.logits_raw.gen8"}) {
        EXPECT_TRUE(std::filesystem::exists(dumps + "/" + name + ".f32")) << name;
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
