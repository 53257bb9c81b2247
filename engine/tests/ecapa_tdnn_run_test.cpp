// Language identification on the tiny ECAPA-TDNN: the whole network against
// the double-precision reference (F32, Q8_0 and F16-kernel files), the host
// gathers, too-short clips, aborts, repeated calls and argument refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "arch/ecapa_tdnn/ecapa_session.h"
#include "ecapa_tdnn_fixture.h"
#include "log_capture.h"
#include "runtime/role_ops.h"
#include "runtime/role_sessions.h"

namespace {

namespace ecapa = auralis::ecapa_tdnn;

// Runs the language-identification network on tiny generated models and compares its scores with a
// double-precision reference. Each fixture test writes a model file to a temporary folder, loads
// it, opens a session and calls identify through the model's ops table. The session is cast to its
// concrete type so that tests can read its mel frames, abort flag and front-end time. Sessions and
// models stay registered with the fixture until teardown. One further test needs no model and
// checks the host-side index and row helpers directly.
std::vector<float> clip(size_t samples, uint32_t seed = 4) {
    std::vector<float> noise = fixture::fill_values(fixture::Fill::random(seed, 0.2f), samples);
    for (size_t i = 0; i < samples; ++i) noise[i] += 0.3f * float(std::sin(0.05 * double(i) * (1 + double(i % 7))));
    return noise;
}

// Since calls starts at 0 and only rises, the default stop_at of -1 is not reached and the run
// goes on.
struct Counter {
    int calls = 0;
    int stop_at = -1;
};

// The comparison uses the count before the increment: stop_at 0 stops at the first check, stop_at
// 1 lets one pass and stops at the second.
bool count_and_stop(void* data) {
    auto* c = static_cast<Counter*>(data);
    return c->calls++ == c->stop_at;
}

class EcapaTdnnRun : public ::testing::Test {
protected:
    void SetUp() override { folder_ = fixture::temp_folder("ecapa_tdnn_run"); }
    void TearDown() override {
        // Sessions go before the models they were opened on, and the folder with the model files
        // goes last.
        for (auralis_langid_session* s : sessions_) auralis::free_role_session(s);
        for (auralis_model* m : models_) auralis_model_free(m);
        std::filesystem::remove_all(folder_);
    }

    auralis_model* load(const ecapa_fixture::Model& fx) {
        // The number of models loaded so far makes the name unique, so a second load in the same
        // test does not overwrite the file of the first.
        const std::string path = folder_ + "/langid" + std::to_string(models_.size()) + ".gguf";
        fx.file.write(path);
        auralis_model* model = nullptr;
        EXPECT_EQ(auralis_model_load_file(path.c_str(), nullptr, &model), AURALIS_STATUS_OK);
        models_.push_back(model);
        return model;
    }

    ecapa::Session* open(auralis_model* model, Counter* counter = nullptr) {
        auralis::RoleSessionOptions options{.n_threads = 2};
        // The session gets the raw address of the counter, so the counter must outlive each run
        // made on that session.
        if (counter != nullptr) options.abort_cb = count_and_stop, options.abort_user_data = counter;
        auralis_langid_session* session = nullptr;
        EXPECT_EQ(auralis::open_role_session(model, options, &session), AURALIS_STATUS_OK);
        sessions_.push_back(session);
        return static_cast<ecapa::Session*>(session);
    }

    std::string folder_;
    std::vector<auralis_model*> models_;
    std::vector<auralis_langid_session*> sessions_;
};

TEST_F(EcapaTdnnRun, ScoresMatchTheReference) {
    ecapa_fixture::Options q8, f16;
    q8.any_matrix = GGML_TYPE_Q8_0;
    f16.res2_kernel = GGML_TYPE_F16;
    const std::vector<float> pcm = clip(4000);
    for (const ecapa_fixture::Options& o : {ecapa_fixture::Options{}, q8, f16}) {
        SCOPED_TRACE(ggml_type_name(o.any_matrix) + std::string(" / ") + ggml_type_name(o.res2_kernel));
        const ecapa_fixture::Model fx = ecapa_fixture::make_model(o);
        auralis_model* model = load(fx);
        ASSERT_NE(model, nullptr);
        ecapa::Session* s = open(model);
        // Starts with the wrong size and impossible-looking contents, so identify has to replace
        // the vector, not append to it or fill only part of it.
        std::vector<float> scores(7, -1.0f);
        ASSERT_EQ(model->ops->langid_ops->identify(s, pcm.data(), int32_t(pcm.size()), &scores), AURALIS_STATUS_OK);
        // mel_t holds 8 values per frame. The reference is fed the session's own frames, so this
        // comparison covers the network and leaves the front end out.
        const int frames = int(s->mel_t.size() / 8);
        const std::vector<double> want = ecapa_fixture::Reference(fx.values).scores(s->mel_t, frames);
        ASSERT_EQ(scores.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            // The tolerance is absolute up to a magnitude of 1 and relative above it: a score of
            // 0.3 may be off by 1e-4, a score of 20 by 2e-3.
            EXPECT_NEAR(scores[i], want[i], 1e-4 * std::max(1.0, std::fabs(want[i]))) << "label " << i;
        }
        // The same clip again on the same session: the same scores.
        std::vector<float> again;
        ASSERT_EQ(model->ops->langid_ops->identify(s, pcm.data(), int32_t(pcm.size()), &again), AURALIS_STATUS_OK);
        EXPECT_EQ(again, scores);
    }
}

TEST(EcapaTdnnGathers, ReflectionIndicesAndFirstLayerRows) {
    std::vector<int32_t> idx;
    ecapa::reflect_pad_indices(6, 2, &idx);
    // Reflection does not repeat the edge frame: the left side counts 2, 1 down to frame 0, the
    // right side goes 4, 3 after frame 5.
    EXPECT_EQ(idx, (std::vector<int32_t>{2, 1, 0, 1, 2, 3, 4, 5, 4, 3}));
    ecapa::EcapaHparams h;
    h.num_mels = 2;
    h.kernel_sizes = {5, 3, 3, 3, 1};
    h.dilations = {1, 2, 3, 4, 1};
    const std::vector<float> mel_t = {0, 0.5f, 1, 1.5f, 2, 2.5f, 3, 3.5f};  // frame t holds t, t + 0.5
    std::vector<float> rows;
    ecapa::ecapa_tdnn_mel_im2col(&h, mel_t.data(), 4, &rows);
    // A row holds 5 frames of 2 mels, which is 10 values, padded with zeros to 32. The last of the
    // 4 rows therefore starts at 96.
    ASSERT_EQ(rows.size(), 4u * 32u);
    const std::vector<float> first(rows.begin(), rows.begin() + 12);
    EXPECT_EQ(first, (std::vector<float>{2, 2.5f, 1, 1.5f, 0, 0.5f, 1, 1.5f, 2, 2.5f, 0, 0}));  // frames 2, 1, 0, 1, 2
    const std::vector<float> last(rows.begin() + 3 * 32, rows.begin() + 3 * 32 + 10);
    EXPECT_EQ(last, (std::vector<float>{1, 1.5f, 2, 2.5f, 3, 3.5f, 2, 2.5f, 1, 1.5f}));  // frames 1, 2, 3, 2, 1
}

TEST_F(EcapaTdnnRun, ShortClipsAbortsAndBadArguments) {
    auralis_model* model = load(ecapa_fixture::make_model());
    ASSERT_NE(model, nullptr);
    const auralis_langid_ops& ops = *model->ops->langid_ops;
    ecapa::Session* s = open(model);
    std::vector<float> scores = {42.0f};
    {
        // 4 frames: stage 3 pads by 4; 5 frames run.
        log_capture::LogCapture log;
        // 63 samples give 4 frames. Reflecting by 4 would need frame 4, but the frames end at 3; a
        // fifth frame is the least that works.
        const std::vector<float> four = clip(4 * 16 - 1);
        EXPECT_EQ(ops.identify(s, four.data(), int32_t(four.size()), &scores), AURALIS_STATUS_INPUT_TOO_SHORT);
        EXPECT_TRUE(log.has(auralis::kLogError, "ecapa_tdnn run: T=4 is too short for reflect padding 4")) << log.all();
        const std::vector<float> five = clip(5 * 16 - 1);
        // Runs on the session that has just refused a clip, so a refusal must leave it usable.
        EXPECT_EQ(ops.identify(s, five.data(), int32_t(five.size()), &scores), AURALIS_STATUS_OK);
        EXPECT_EQ(scores.size(), 3u);
    }
    {
        log_capture::LogCapture log;
        std::vector<float> kept = {42.0f};
        // Too short for the front end: its own status.
        const std::vector<float> one(10, 0.1f);
        EXPECT_EQ(ops.identify(s, one.data(), 10, &kept), AURALIS_STATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(log.has(auralis::kLogError,
                            "ecapa_tdnn run: MelFrontend::compute failed (invalid argument) for a clip of 10 samples"))
            << log.all();
        EXPECT_EQ(kept, std::vector<float>{42.0f});
    }
    const std::vector<float> pcm = clip(4000);
    // Stopping at check 0 ends the run before the front end, stopping at check 1 ends it after.
    // The measured front-end time tells the two apart.
    for (int stop_at : {0, 1}) {
        Counter counter{.stop_at = stop_at};
        ecapa::Session* aborting = open(model, &counter);
        std::vector<float> kept = {42.0f};
        EXPECT_EQ(ops.identify(aborting, pcm.data(), int32_t(pcm.size()), &kept), AURALIS_STATUS_ABORTED);
        EXPECT_TRUE(aborting->aborted);
        EXPECT_EQ(kept, std::vector<float>{42.0f});
        EXPECT_EQ(aborting->frontend_us > 0, stop_at == 1) << "the front end ran before the second check";
    }
    std::vector<float> kept;
    EXPECT_EQ(ops.identify(s, nullptr, 100, &kept), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ops.identify(s, pcm.data(), 0, &kept), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ops.identify(s, pcm.data(), 100, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
    // Made by create_session alone, without open_role_session, so it has no model set up behind it
    // and identify must refuse it. The unique_ptr owns it, not the fixture.
    std::unique_ptr<auralis_langid_session> bare(ops.create_session());
    EXPECT_EQ(ops.identify(bare.get(), pcm.data(), 100, &kept), AURALIS_STATUS_INVALID_ARGUMENT);
}

}  // namespace
