// The debug dumps of Granite 5 CTC runs: dumping leaves the text alone, the
// named encoder stages are written, the decoder's logits are the encoder's,
// and a batch writes each clip's logits over its own frames. A program of
// its own, because the dump folder is read once per process.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "arch/granite5_ctc/granite5_ctc_model.h"
#include "arch/registry.h"
#include "granite5_ctc_fixture.h"
#include "log_capture.h"

namespace {

TEST(Granite5CtcDumps, StagesAreWrittenAndTheTextIsKept) {
    const std::string folder = fixture::temp_folder("granite5_ctc_dump");
    const std::string dumps = folder + "/dumps";
    std::filesystem::create_directories(dumps);
    log_capture::ScopedEnv dir("AURALIS_DUMP_DIR", dumps);
    const std::string path = folder + "/model.gguf";
    granite5_fixture::make_file(granite5_fixture::forced(granite5_fixture::kHello)).write(path);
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
    const std::vector<float> second = fixture::fill_values(fixture::Fill::random(3, 0.3f), 16000);
    const std::vector<float> half = fixture::fill_values(fixture::Fill::random(4, 0.3f), 8000);

    ASSERT_EQ(auralis_run(session, half.data(), int32_t(half.size()), nullptr), AURALIS_STATUS_OK);
    EXPECT_EQ(std::string(auralis_result_text(session)), "hello");
    for (const char* name : {"enc.input_linear.out", "enc.block.0.post_ff1", "enc.block.0.post_attn",
                             "enc.block.0.post_conv", "enc.block.0.post_ff2", "enc.block.0.out", "enc.ctc.mid_logits",
                             "enc.ctc.mid_injection", "enc.out", "enc.ctc_logits"}) {
        EXPECT_TRUE(std::filesystem::exists(dumps + "/" + name + ".f32")) << name;
    }
    // 8000 samples: 25 rows, 12 frames after the first halving, 6 after the second.
    const std::vector<float> logits = fixture::read_floats(dumps + "/dec.ctc_logits.f32");
    EXPECT_EQ(logits.size(), 6u * 276u);
    EXPECT_EQ(logits, fixture::read_floats(dumps + "/enc.ctc_logits.f32"));

    const float* clips[2] = {second.data(), half.data()};
    const int32_t counts[2] = {int32_t(second.size()), int32_t(half.size())};
    ASSERT_EQ(auralis::find_builtin_arch("granite_speech5_ctc")->run_batch(session, clips, counts, 2, nullptr),
              AURALIS_STATUS_OK);
    ASSERT_EQ(session->batch_results.size(), 2u);
    for (const auralis_batch_result& r : session->batch_results) EXPECT_EQ(r.text, "hello");
    EXPECT_EQ(fixture::read_floats(dumps + "/dec.ctc_logits.b0.f32").size(), 12u * 276u);
    EXPECT_EQ(fixture::read_floats(dumps + "/dec.ctc_logits.b1.f32"), logits);
    auralis_session_free(session);
    auralis_model_free(model);
    std::filesystem::remove_all(folder);
}

}  // namespace
