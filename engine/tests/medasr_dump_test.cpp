// The debug dumps of MedASR runs: a single run writes its mel input, the
// named encoder stages and the final-norm output; a batch writes each clip's
// final-norm output, equal to that clip's single run. A program of its own,
// because the dump folder is read once per process.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "arch/registry.h"
#include "log_capture.h"
#include "medasr_fixture.h"
#include "medasr_loaded.h"

namespace {

float largest_difference(const std::vector<float>& a, const std::vector<float>& b) {
    float d = 0.0f;
    for (size_t i = 0; i < a.size(); ++i) d = std::max(d, std::fabs(a[i] - b[i]));
    return d;
}

TEST(MedAsrDumps, RunsWriteTheirStagesAndBatchesEachClip) {
    const std::string folder = fixture::temp_folder("medasr_dump");
    const std::string dumps = folder + "/dumps";
    std::filesystem::create_directories(dumps);
    log_capture::ScopedEnv dir("AURALIS_DUMP_DIR", dumps);
    const std::string path = folder + "/model.gguf";
    medasr_fixture::make_file().write(path);
    medasr_fixture::Loaded loaded(path, AURALIS_BACKEND_CPU);
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    auralis::medasr::MedAsrSession& session = loaded.session();
    const auralis::medasr::MedAsrHparams& hp = loaded.model().hparams;
    auto dumped = [&](const std::string& name) { return fixture::read_floats(dumps + "/" + name + ".f32"); };

    // 60 mel frames: 29 after the first convolution, 14 encoder frames.
    const std::vector<std::vector<float>> clips = {
        fixture::fill_values(fixture::Fill::random(21, 0.3f), size_t(400 + 59 * 160)),
        fixture::fill_values(fixture::Fill::random(22, 0.3f), size_t(400 + 59 * 160))};
    const size_t frames = 14, per_stage = frames * size_t(hp.hidden);
    std::vector<std::vector<float>> singles;
    for (const std::vector<float>& clip : clips) {
        ASSERT_EQ(auralis_run(&session, clip.data(), int32_t(clip.size()), nullptr), AURALIS_STATUS_OK);
        EXPECT_EQ(dumped("mel.in"), session.features);
        for (const char* stage :
             {"enc.subsampling.out", "enc.block.0.post_ff1", "enc.block.0.post_attn", "enc.block.0.post_conv",
              "enc.block.0.post_ff2", "enc.block.0.out", "enc.block.1.out", "enc.out_norm.out"}) {
            EXPECT_EQ(dumped(stage).size(), per_stage) << stage;
        }
        EXPECT_EQ(dumped("enc.ctc_logits").size(), frames * size_t(hp.vocab_size));
        EXPECT_EQ(dumped("dec.enc_out"), dumped("enc.out_norm.out"));
        singles.push_back(dumped("dec.enc_out"));
    }

    const float* pcm[2] = {clips[0].data(), clips[1].data()};
    const int32_t counts[2] = {int32_t(clips[0].size()), int32_t(clips[1].size())};
    ASSERT_EQ(auralis::find_builtin_arch("medasr")->run_batch(&session, pcm, counts, 2, nullptr), AURALIS_STATUS_OK);
    for (size_t c = 0; c < clips.size(); ++c) {
        const std::vector<float> batched = dumped("dec.enc_out.b" + std::to_string(c));
        ASSERT_EQ(batched.size(), per_stage) << c;
        EXPECT_LE(largest_difference(batched, singles[c]), 1e-5f) << c;
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
