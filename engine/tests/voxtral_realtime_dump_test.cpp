// The Voxtral Realtime run with AURALIS_DUMP_DIR set, in a process of its
// own (the dump folder is read once per process): the transcript is the
// same, the stages are written, and the teacher-forced pass leaves the
// logits after the prompt and eight tokens later.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "auralis.h"
#include "log_capture.h"
#include "voxtral_realtime_loaded.h"

namespace {

namespace vf = voxtral_realtime_fixture;

TEST(VoxtralRealtimeDump, DumpingGivesTheSameTextAndTheTeacherForcedLogits) {
    const std::string folder = fixture::temp_folder("voxtral_realtime_dump");
    const std::string dumps = folder + "/dumps";
    std::filesystem::create_directories(dumps);
    log_capture::ScopedEnv dump_dir("AURALIS_DUMP_DIR", dumps);
    vf::Loaded loaded(vf::forced_description(vf::hi_chain()));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    ASSERT_EQ(loaded.run(vf::clip(16000)), AURALIS_STATUS_OK);
    EXPECT_EQ(loaded.text(), "hi");
    for (const char* name : {"enc.mel.in", "enc.embedder.out", "enc.block.0.out", "enc.block.1.out", "enc.out",
                             "proj.out", "dec.token_emb", "dec.audio_injected", "dec.block.0.out", "dec.block.1.out",
                             "dec.out_before_head", "dec.logits_raw", "dec.logits_raw.gen8"}) {
        EXPECT_TRUE(std::filesystem::exists(dumps + "/" + name + ".f32")) << name;
    }
    // After the prompt the teacher-forced decoder predicts " hi", as the run did.
    const std::vector<float> logits = fixture::read_floats(dumps + "/dec.logits_raw.f32");
    ASSERT_EQ(logits.size(), size_t(vf::vocab_size()));
    EXPECT_EQ(std::max_element(logits.begin(), logits.end()) - logits.begin(), vf::hi_id());
    EXPECT_EQ(fixture::read_floats(dumps + "/dec.logits_raw.gen8.f32").size(), size_t(vf::vocab_size()));
    std::filesystem::remove_all(folder);
}

}  // namespace
