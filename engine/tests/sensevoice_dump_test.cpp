// The debug dumps of a SenseVoice run: the named stages are written, and
// the text-normalisation prefix row follows the request's itn choice (woitn
// for off, withitn for the default and on). A program of its own, because
// the dump folder is read once per process.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "log_capture.h"
#include "sensevoice_fixture.h"

namespace {

// Runs one session three times with the dump folder set, changing the itn choice between runs, and
// reads the dumped prefix embeddings back after each run. The expected rows come from the model
// description that produced the file, so no second model is needed. A last pass checks that the
// other stages left a file, without looking at their contents.
TEST(SenseVoiceDumps, StagesAreWrittenAndItnSelectsTheRow) {
    const std::string folder = fixture::temp_folder("sensevoice_dump");
    const std::string dumps = folder + "/dumps";
    std::filesystem::create_directories(dumps);
    // Set ahead of the first library call, and kept alive by this object until the test ends.
    log_capture::ScopedEnv dir("AURALIS_DUMP_DIR", dumps);
    const fixture::ModelSpec description = sensevoice_fixture::make_file();
    const std::string path = folder + "/model.gguf";
    description.write(path);
    auralis_model_params mp;
    auralis_model_params_init(&mp);
    mp.backend = AURALIS_BACKEND_CPU;
    auralis_model* model = nullptr;
    ASSERT_EQ(auralis_model_load_file(path.c_str(), &mp, &model), AURALIS_STATUS_OK);
    auralis_session* session = nullptr;
    auralis_session_params sp;
    auralis_session_params_init(&sp);
    sp.n_threads = 2;
    ASSERT_EQ(auralis_session_init(model, &sp, &session), AURALIS_STATUS_OK);
    const std::vector<float> pcm = fixture::fill_values(fixture::Fill::random(3, 0.3f), 8000);
    const ref::Values table = sensevoice_fixture::values(description, "enc.embed.weight");
    // Row r of the table covers 56 values from r * 56, so row 14 is 784 up to 840. The values
    // began as floats, so narrowing them back from double loses nothing and exact comparison
    // holds.
    auto row = [&](int32_t r) { return std::vector<float>(table.begin() + r * 56, table.begin() + (r + 1) * 56); };

    const std::pair<int32_t, int32_t> cases[] = {{AURALIS_TOGGLE_OFF, sensevoice_fixture::kWoItnRow},
                                                 {AURALIS_TOGGLE_DEFAULT, sensevoice_fixture::kWithItnRow},
                                                 {AURALIS_TOGGLE_ON, sensevoice_fixture::kWithItnRow}};
    // Each run writes to the same file names, so the dumps have to be read before the next run.
    // Going from off (row 15) to default (row 14) would also expose a file left over from the
    // first run.
    for (const auto& [itn, want] : cases) {
        auralis_run_params rp;
        auralis_run_params_init(&rp);
        rp.itn = itn;
        rp.language = "en";
        ASSERT_EQ(auralis_run(session, pcm.data(), int32_t(pcm.size()), &rp), AURALIS_STATUS_OK);
        EXPECT_EQ(fixture::read_floats(dumps + "/enc.prefix.textnorm_emb.f32"), row(want)) << "itn " << itn;
        EXPECT_EQ(fixture::read_floats(dumps + "/enc.prefix.lid_emb.f32"), row(sensevoice_fixture::kEnRow));
    }
    for (const char* name :
         {"frontend.in", "frontend.fbank.lfr.cmvn.out", "enc.prefix.event_emo_emb", "enc.input.with_prefix",
          "enc.embed.out", "enc.encoders0.0.out", "enc.encoders.0.out", "enc.after_norm.out", "enc.tp_encoders.0.out",
          "enc.tp_norm.out", "ctc.logits.raw", "ctc.log_probs"}) {
        EXPECT_TRUE(std::filesystem::exists(dumps + "/" + name + ".f32")) << name;
    }
    // Two rows of 56 values: the event and emotion prefixes, which the reference takes from table
    // rows 1 and 2.
    EXPECT_EQ(fixture::read_floats(dumps + "/enc.prefix.event_emo_emb.f32").size(), 2u * 56u);
    auralis_session_free(session);
    auralis_model_free(model);
    std::filesystem::remove_all(folder);
}

}  // namespace
