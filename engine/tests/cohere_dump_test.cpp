// The Cohere run with AURALIS_DUMP_DIR set, in a process of its own (the
// dump folder is read once per process): the prompt pass's argmax is taken on
// the host from the dumped logits, the transcript is the same, and the
// encoder and decoder stages are written.
#include <gtest/gtest.h>

#include <filesystem>

#include "cohere_fixture.h"
#include "cohere_transcription.h"
#include "log_capture.h"

namespace {

TEST(CohereDump, DumpingGivesTheSameTextAndWritesTheStages) {
    const std::string folder = fixture::temp_folder("cohere_dump");
    const std::string dumps = folder + "/dumps";
    std::filesystem::create_directories(dumps);
    log_capture::ScopedEnv dump_dir("AURALIS_DUMP_DIR", dumps);
    const std::string path = folder + "/model.gguf";
    cohere_fixture::make_cohere_file(cohere_fixture::forced({"\xE2\x96\x81hello", "\xE2\x96\x81world"})).write(path);
    const auto r = cohere_transcription::transcribe(path, cohere_transcription::tone(1.0));
    ASSERT_EQ(r.run, AURALIS_STATUS_OK);
    EXPECT_EQ(r.text, "hello world");
    for (const char* name : {"enc.mel.in", "enc.pos_emb", "enc.pre_encode.out", "enc.block.0.out", "enc.block.1.out",
                             "enc.final", "enc_dec_proj.out", "dec.token_emb", "dec.embed_norm", "dec.block.1.out",
                             "dec.out_before_head", "dec.logits_raw", "dec.logits"}) {
        EXPECT_TRUE(std::filesystem::exists(dumps + "/" + name + ".f32")) << name;
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
