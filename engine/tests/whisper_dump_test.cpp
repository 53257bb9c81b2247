// The debug dumps of the Whisper graphs: an encode asked to dump writes one
// .f32/.json pair per named stage (blocks from 0, with their stage labels),
// one not asked writes nothing; while dumping, the steps are rebuilt per
// step and the twentieth step's logits are written; a prompt keeps its
// named tensors readable. A program of its own, because the dump folder is
// read once per process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "arch/whisper/whisper_decoder_passes.h"
#include "base/dump.h"
#include "log_capture.h"
#include "whisper_graph_session.h"

namespace {

namespace aw = auralis::whisper;
namespace fs = std::filesystem;

// Reads the whole file into one string. A file that cannot be opened gives an empty string, so the
// label searches below fail as ordinary expectations.
std::string text_of(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Counts the direct entries of the folder without going into subfolders; a missing folder throws.
size_t files_in(const std::string& folder) {
    return size_t(std::distance(fs::directory_iterator(folder), fs::directory_iterator{}));
}

TEST(WhisperDumps, EncodesWriteTheirStagesAndRebuiltStepsTheTwentiethLogits) {
    const std::string dumps = fixture::temp_folder("whisper_dumps");
    // Has to come before dump_init, which takes the folder from the environment.
    log_capture::ScopedEnv dir("AURALIS_DUMP_DIR", dumps);
    ASSERT_TRUE(auralis::dump_init());
    whisper_fixture::Options o;
    o.compact_vocabulary = true;
    const whisper_fixture::Description d = whisper_fixture::describe(o);
    whisper_graphs::Loaded loaded(d);
    ASSERT_TRUE(loaded.ready());
    aw::WhisperSession& s = loaded.session();
    const std::vector<float> mel = whisper_graphs::random_mel(200, d.o.mels, 3);

    int32_t T_enc = 0;
    // The folder is already configured at this point, so the count of 0 shows that a folder is not
    // enough: the call itself must ask for the dump.
    ASSERT_EQ(aw::whisper_encode(s, loaded.model(), mel.data(), 80, 200, false, &T_enc), AURALIS_STATUS_OK);
    EXPECT_EQ(files_in(dumps), 0u);
    ASSERT_EQ(aw::whisper_encode(s, loaded.model(), mel.data(), 80, 200, true, &T_enc), AURALIS_STATUS_OK);
    const struct {
        const char* name;
        const char* stage;
        // Floats in the .f32 file, frames times width: conv1 keeps the 200 frames at width 64
        // (12800 values), and conv2 has stride 2, which leaves 100 positions (6400 values).
        size_t values;
    } stages[] = {
        {"enc.mel.in", "encoder.mel", 200 * 80},
        {"enc.conv1.out", "encoder.conv1", 200 * 64},
        {"enc.conv2.out", "encoder.conv2", 100 * 64},
        {"enc.pos_emb", "encoder.pos_emb", 100 * 64},
        {"enc.embed.out", "encoder.embed", 100 * 64},
        {"enc.block.0.out", "encoder.block0.out", 100 * 64},
        {"enc.block.1.out", "encoder.block1.out", 100 * 64},
        {"enc.final", "encoder.final", 100 * 64},
    };
    for (const auto& stage : stages) {
        SCOPED_TRACE(stage.name);
        const std::string base = dumps + "/" + stage.name;
        EXPECT_EQ(fixture::read_floats(base + ".f32").size(), stage.values);
        EXPECT_NE(text_of(base + ".json").find(stage.stage), std::string::npos);
    }
    // Eight stages with two files each make 16, so a stage dumped beyond the table fails here too.
    EXPECT_EQ(files_in(dumps), 2 * std::size(stages));
    EXPECT_EQ(fixture::read_floats(dumps + "/enc.mel.in.f32"), mel);
    // Compared exactly, without a tolerance: the dump and the session's encoder output must hold
    // the same floats.
    EXPECT_EQ(fixture::read_floats(dumps + "/enc.final.f32"), whisper_graphs::enc_out_values(s));

    ASSERT_EQ(aw::whisper_prepare_kv(s, loaded.model(), T_enc), AURALIS_STATUS_OK);
    ASSERT_EQ(aw::whisper_cross_pass(s, loaded.model(), T_enc), AURALIS_STATUS_OK);
    const std::vector<int32_t> prompt{d.ids.sot, d.ids.language(0), d.ids.transcribe};
    aw::DecoderGraph g;
    ASSERT_EQ(aw::whisper_prompt_pass(s, loaded.model(), prompt, T_enc, 1, &g), AURALIS_STATUS_OK);
    ASSERT_EQ(g.block_outputs.size(), 2u);
    // The output flag keeps ggml's graph allocator from reusing a tensor's memory for later nodes,
    // so its values can still be read after the compute.
    for (const ggml_tensor* t : {g.token_emb, g.pos_emb, g.embed_sum, g.block_outputs[0], g.out_before_head}) {
        EXPECT_TRUE(t->flags & GGML_TENSOR_FLAG_OUTPUT) << t->name;
    }
    EXPECT_STREQ(g.block_outputs[1]->name, "dec.block.1.out");

    // Asks for fixed steps, yet steps.fixed must come out false. That is checked before steps.dump
    // is set, so the choice cannot depend on that field.
    s.fixed_steps_on_cpu = true;
    aw::WhisperSteps steps;
    ASSERT_EQ(aw::whisper_steps_begin(s, loaded.model(), 3, T_enc, &steps), AURALIS_STATUS_OK);
    EXPECT_FALSE(steps.fixed);
    steps.dump = true;
    std::vector<float> logits;
    for (int32_t k = 0; k < 20; ++k) {
        ASSERT_EQ(aw::whisper_step(s, loaded.model(), steps, 300 + k, logits), AURALIS_STATUS_OK);
        // Checked after every step, so a file written too early fails as well: k runs from 0, and
        // k = 19 is the twentieth step.
        EXPECT_EQ(fs::exists(dumps + "/dec.logits_raw.gen20.f32"), k == 19) << k;
    }
    EXPECT_EQ(fixture::read_floats(dumps + "/dec.logits_raw.gen20.f32"), logits);
    EXPECT_NE(text_of(dumps + "/dec.logits_raw.gen20.json").find("decoder.logits_raw.gen20"), std::string::npos);
    fs::remove_all(dumps);
}

}  // namespace
