// The encoder's and the prompt pass's debug dumps: with AURALIS_DUMP_DIR
// naming a folder, one .f32 and .json pair per named tensor, the blocks
// numbered from 0. A program of its own, because the dump folder is read
// once per process.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/dump.h"
#include "log_capture.h"
#include "whisper_graph_runs.h"

namespace {

using namespace whisper_graph_runs;

TEST(WhisperDumps, EncoderAndPromptPassWriteTheirNamedTensors) {
    const std::string folder = fixture::temp_folder("whisper_dump");
    log_capture::ScopedEnv dir("AURALIS_DUMP_DIR", folder);
    ASSERT_TRUE(auralis::dump_init());
    const Loaded f(tiny());
    SessionPtr s = f.session();
    WhisperSession& ws = whisper_session(s);
    const std::vector<float> mel = random_frames(200, 80, 2);
    int32_t T_enc = 0;
    ASSERT_EQ(whisper_encode(ws, f.m(), mel.data(), 80, 200, false, &T_enc), AURALIS_STATUS_OK);
    EXPECT_TRUE(std::filesystem::is_empty(folder)) << "a pass that is not asked to dump writes nothing";
    ASSERT_EQ(whisper_encode(ws, f.m(), mel.data(), 80, 200, true, &T_enc), AURALIS_STATUS_OK);
    ASSERT_EQ(whisper_ensure_kv(ws, f.m(), T_enc), AURALIS_STATUS_OK);
    ASSERT_EQ(whisper_cross_pass(ws, f.m(), T_enc), AURALIS_STATUS_OK);
    std::vector<float> logits;
    ASSERT_EQ(whisper_prompt_pass(ws, f.m(), {50258, 50259}, T_enc, true, logits), AURALIS_STATUS_OK);
    // While dumping, steps rebuild their graph (the dumps need named tensors).
    EXPECT_FALSE(whisper_uses_step_graph(f.m()));
    for (const char* name : {"enc.mel.in", "enc.conv1.out", "enc.conv2.out", "enc.pos_emb", "enc.embed.out",
                             "enc.block.0.out", "enc.block.1.out", "enc.final", "dec.token_emb", "dec.pos_emb",
                             "dec.embed_sum", "dec.block.0.out", "dec.block.1.out", "dec.out_before_head",
                             "dec.logits_raw", "dec.logits"}) {
        EXPECT_TRUE(std::filesystem::exists(folder + "/" + name + ".f32")) << name;
        EXPECT_TRUE(std::filesystem::exists(folder + "/" + name + ".json")) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(folder + "/enc.block.2.out.f32"));
    EXPECT_EQ(std::filesystem::file_size(folder + "/enc.final.f32"), 64u * 100u * 4u);
    const std::vector<uint8_t> bytes = fixture::read_file(folder + "/enc.block.1.out.json");
    EXPECT_NE(std::string(bytes.begin(), bytes.end()).find("encoder.block1.out"), std::string::npos);
    std::filesystem::remove_all(folder);
}

}  // namespace
