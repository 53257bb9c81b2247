// Granite NAR runs through the public API on the CPU: the forced text comes
// back through all three graphs (F32 and Q8_0 matrices), a clip with only blank windows gives an
// empty text and one segment, and the refusals: too few frames for one
// audio embedding, more embeddings and slots than the session's context, a
// capture that names no block, an abort, bad arguments.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "arch/granite_nar/granite_nar_model.h"
#include "arch/registry.h"
#include "granite_nar_fixture.h"
#include "log_capture.h"

namespace {

using granite_nar_fixture::forced_hello;
using granite_nar_fixture::Options;

// Samples at 16 kHz: 1.0 s gives 16000 and 0.05 s gives 800. The fixed seed makes a clip the same
// in every run.
std::vector<float> noise(double seconds, uint32_t seed) {
    return fixture::fill_values(fixture::Fill::random(seed, 0.3f), size_t(seconds * 16000));
}

// Holds one model and one session at a time. A test may call open repeatedly; each call rewrites
// the same file and replaces both handles.
class GraniteNarRun : public ::testing::Test {
protected:
    void SetUp() override { folder_ = fixture::temp_folder("granite_nar_run"); }
    void TearDown() override {
        close();
        std::filesystem::remove_all(folder_);
    }
    // Frees the session before the model it was made from. Clearing the pointers lets open and
    // TearDown both call this without freeing twice; on the first open both are still null.
    void close() {
        auralis_session_free(session_);
        auralis_model_free(model_);
        session_ = nullptr;
        model_ = nullptr;
    }
    // A failed ASSERT here leaves this helper but not the calling test, which would then go on
    // with a null handle.
    void open(const Options& o, int32_t n_ctx = 0) {
        close();
        const std::string path = folder_ + "/model.gguf";
        granite_nar_fixture::make_file(o).write(path);
        auralis_model_params mp;
        auralis_model_params_init(&mp);
        mp.backend = AURALIS_BACKEND_CPU;
        ASSERT_EQ(auralis_model_load_file(path.c_str(), &mp, &model_), AURALIS_STATUS_OK);
        auralis_session_params sp;
        auralis_session_params_init(&sp);
        sp.n_threads = 2;
        sp.n_ctx = n_ctx;
        ASSERT_EQ(auralis_session_init(model_, &sp, &session_), AURALIS_STATUS_OK);
    }
    auralis_status run(const std::vector<float>& pcm) {
        return auralis_run(session_, pcm.data(), int32_t(pcm.size()), nullptr);
    }
    // Raw text and text must agree, as the forced answer has no markup to strip. The end is the
    // clip's length, 16000 samples making 1000 ms.
    void expect_one_segment(const std::string& text, int64_t end_ms) const {
        EXPECT_TRUE(session_->valid);
        EXPECT_EQ(std::string(auralis_result_text(session_)), text);
        EXPECT_EQ(std::string(auralis_result_raw_text(session_)), text);
        // Stops here on another count, so that segments[0] below exists.
        ASSERT_EQ(auralis_result_n_segments(session_), 1);
        EXPECT_EQ(session_->segments[0].text, text);
        EXPECT_EQ(session_->segments[0].start_ms, 0);
        EXPECT_EQ(session_->segments[0].end_ms, end_ms);
        EXPECT_TRUE(session_->tokens.empty());
        EXPECT_EQ(session_->timestamps, AURALIS_TIMESTAMPS_NONE);
    }
    // The architecture's own entry points, for reaching its argument checks without the public API
    // in front.
    static const auralis::arch_ops& ops() { return *auralis::find_builtin_arch("granite_speech_nar"); }

    std::string folder_;
    auralis_model* model_ = nullptr;
    auralis_session* session_ = nullptr;
};

TEST_F(GraniteNarRun, ForcedTextComesThroughAllThreeGraphs) {
    open(forced_hello());
    ASSERT_EQ(run(noise(1.0, 1)), AURALIS_STATUS_OK);
    expect_one_segment(" hello", 1000);
    const auto* session = static_cast<const auralis::granite_nar::GraniteNarSession*>(session_);
    EXPECT_GT(session->n_audio, 0);
    // Each audio embedding is 16 floats, the width of the fixture's decoder.
    EXPECT_EQ(session->audio_embeddings.size(), size_t(session->n_audio) * 16u);
    // Twice the same clip on the kept session gives the same result.
    ASSERT_EQ(run(noise(0.75, 2)), AURALIS_STATUS_OK);
    // This clip is shorter and has another seed, so an end of 750 shows that the first run's 1000
    // was not kept.
    expect_one_segment(" hello", 750);

    Options quantised = forced_hello();
    quantised.matrix_type = GGML_TYPE_Q8_0;
    open(quantised);
    ASSERT_EQ(run(noise(1.0, 1)), AURALIS_STATUS_OK);
    expect_one_segment(" hello", 1000);
}

TEST_F(GraniteNarRun, OnlyBlankWindowsGiveAnEmptyText) {
    Options o = forced_hello();
    o.all_blank = true;
    open(o);
    ASSERT_EQ(run(noise(0.5, 3)), AURALIS_STATUS_OK);
    // Silence is a valid result and no error: the status is OK and the one segment spans the clip
    // with an empty text.
    expect_one_segment("", 500);
    EXPECT_EQ(static_cast<const auralis::granite_nar::GraniteNarSession*>(session_)->n_audio, 0);
}

TEST_F(GraniteNarRun, RefusesWhatTheGraphsCannotTake) {
    Options one_query = forced_hello();
    // One audio embedding now takes 6 stacked frames.
    one_query.g.downsample = 6;
    open(one_query);
    log_capture::LogCapture log;
    // 50 ms: two stacked frames, fewer than one query needs: a clip too short
    // for the model.
    EXPECT_EQ(run(noise(0.05, 4)), AURALIS_STATUS_INPUT_TOO_SHORT);
    EXPECT_TRUE(
        log.has("granite_nar run: input too short — 2 stacked frames give no audio embedding (6 needed for one)"))
        << log.all();
    // A refused run must not leave a result that reads as valid.
    EXPECT_FALSE(session_->valid);

    // One second: 50 stacked frames, 25 audio embeddings and 8 slots.
    open(forced_hello(), 30);
    EXPECT_EQ(run(noise(1.0, 5)), AURALIS_STATUS_INPUT_TOO_LONG);
    EXPECT_TRUE(log.has("granite_nar run: input too long — 25 audio + 8 text tokens exceed the 30-token context."))
        << log.all();
    // 25 + 8 = 33 fills the context exactly and is accepted, so the limit includes its last token.
    open(forced_hello(), 33);
    EXPECT_EQ(run(noise(1.0, 5)), AURALIS_STATUS_OK);

    Options past = forced_hello();
    // Positive indices count from 1, so 4 asks for a fourth block, which this model lacks. Loading
    // still succeeds; the run reports it.
    past.g.layer_indices = {1, 4};
    open(past);
    EXPECT_EQ(run(noise(0.5, 6)), AURALIS_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.has("granite_nar encoder: missing capture for layer index 4")) << log.all();
}

TEST_F(GraniteNarRun, RefusesBadAndAbortedRuns) {
    open(forced_hello());
    const std::vector<float> pcm = noise(0.5, 7);
    // One bad argument per call: no samples, a count of zero, no session.
    EXPECT_EQ(ops().run(session_, nullptr, 100, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ops().run(session_, pcm.data(), 0, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ops().run(nullptr, pcm.data(), 100, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
    log_capture::LogCapture log;
    EXPECT_EQ(run(noise(100.0 / 16000.0, 8)), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has("granite_nar run: mel/stack failed")) << log.all();
    // One frame, no pair to stack.
    EXPECT_EQ(run(noise(200.0 / 16000.0, 8)), AURALIS_STATUS_INVALID_ARGUMENT);
    // Counts both short clips: 100 samples and 200 samples end in the same message.
    EXPECT_EQ(log.count("granite_nar run: mel/stack failed (invalid argument)"), 2u) << log.all();
    // Says yes the first time it is asked, so the run stops at its first check.
    session_->abort_cb = [](void*) { return true; };
    EXPECT_EQ(run(pcm), AURALIS_STATUS_ABORTED);
    EXPECT_TRUE(session_->aborted);
    session_->abort_cb = nullptr;
    // The same session must work again once the callback is gone.
    EXPECT_EQ(run(pcm), AURALIS_STATUS_OK);

    // Stays null: the session is asked for without a model.
    auralis_model* other = nullptr;
    auralis_session* refused = nullptr;
    auralis_session_params sp;
    auralis_session_params_init(&sp);
    EXPECT_EQ(auralis::granite_nar::granite_nar_init_context(other, &sp, &refused), AURALIS_STATUS_INVALID_ARGUMENT);
}

}  // namespace
