// The Voxtral run with AURALIS_DUMP_DIR set, in a process of its own (the
// dump folder is read once per process): the prefill then keeps every
// position, the transcript is the same, and the stages of the front end,
// the encoder, the projector and the decoder are written (three decoder
// blocks, so that the first, the middle and the last differ), the eighth
// step's logits among them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "auralis.h"
#include "log_capture.h"
#include "voxtral_fixture.h"

namespace {

namespace vf = voxtral_fixture;

TEST(VoxtralDump, DumpingGivesTheSameTextAndWritesTheStages) {
    const std::string folder = fixture::temp_folder("voxtral_dump");
    const std::string dumps = folder + "/dumps";
    std::filesystem::create_directories(dumps);
    log_capture::ScopedEnv dump_dir("AURALIS_DUMP_DIR", dumps);
    vf::Geometry g;
    g.dec_layers = 3;
    vf::Loaded loaded(vf::forced_description(vf::cycling_chain(), g));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    auralis_run_params rp;
    auralis_run_params_init(&rp);
    ASSERT_EQ(loaded.run(vf::clip(3000), rp), AURALIS_STATUS_OUTPUT_REPETITION);
    EXPECT_EQ(loaded.text().rfind("hi salut", 0), 0u) << loaded.text();
    for (const char* name : {"enc.mel.in", "enc.block.0.out", "enc.block.1.out", "enc.out", "proj.out", "dec.token_emb",
                             "dec.audio_injected", "dec.block.0.out", "dec.block.1.out", "dec.block.2.out",
                             "dec.out_before_head", "dec.logits_raw", "dec.logits_raw.gen8"}) {
        EXPECT_TRUE(std::filesystem::exists(dumps + "/" + name + ".f32")) << name;
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
