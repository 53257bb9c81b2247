// The whole public path on a fake architecture: a model file is loaded,
// a session made, audio run, and the transcript read back.
#include <gtest/gtest.h>

#include <vector>

#include "auralis.h"
#include "fake_architecture.h"

namespace {

// Adds nothing to the fake architecture's fixture; it only gives these tests their own suite name.
class ApiTest : public fake::FakeArchTest {};

TEST_F(ApiTest, TranscribesHelloThroughThePublicApi) {
    const std::string file = write_model("hello.gguf", "fake_asr", [](fixture::GgufBuilder& b) {
        b.set_str("stt.variant", "tiny").set_arr_str("general.languages", {"en"});
        b.set_u32(fake::kFeaturesKey, static_cast<uint32_t>(AURALIS_FEATURE_VOCABULARY | AURALIS_FEATURE_PNC));
    });
    auralis_model_params model_params;
    auralis_model_params_init(&model_params);
    model_params.backend = AURALIS_BACKEND_CPU;
    auralis_model* model = nullptr;
    // ASSERT rather than EXPECT, because everything below uses the loaded model.
    ASSERT_EQ(auralis_model_load_file(file.c_str(), &model_params, &model), AURALIS_STATUS_OK);
    EXPECT_STREQ(auralis_model_backend_name(model), "CPU");
    EXPECT_STREQ(auralis_model_backend_name(nullptr), "");
    EXPECT_TRUE(auralis_model_supports(model, AURALIS_FEATURE_VOCABULARY));
    EXPECT_TRUE(auralis_model_supports(model, AURALIS_FEATURE_VOCABULARY | AURALIS_FEATURE_PNC));
    // One of the two requested bits is not among those written to the file, so the answer is no: a
    // mask needs all its bits, not just one.
    EXPECT_FALSE(auralis_model_supports(model, AURALIS_FEATURE_VOCABULARY | AURALIS_FEATURE_INSTRUCT));
    // An empty mask is refused, although a bare "all requested bits present" comparison would
    // accept it.
    EXPECT_FALSE(auralis_model_supports(model, 0));
    EXPECT_FALSE(auralis_model_supports(nullptr, AURALIS_FEATURE_PNC));

    auralis_capabilities caps;
    auralis_capabilities_init(&caps);
    ASSERT_EQ(auralis_model_get_capabilities(model, &caps), AURALIS_STATUS_OK);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(auralis_model_get_capabilities(nullptr, &caps), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(auralis_model_get_capabilities(model, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);

    auralis_session_params session_params;
    auralis_session_params_init(&session_params);
    auralis_session* session = nullptr;
    ASSERT_EQ(auralis_session_init(model, &session_params, &session), AURALIS_STATUS_OK);

    // One second of silence, 16000 zero samples. The expected transcript therefore comes from the
    // fake architecture and not from the audio.
    const std::vector<float> pcm(static_cast<size_t>(caps.sample_rate), 0.0f);
    auralis_run_params run_params;
    auralis_run_params_init(&run_params);
    run_params.language = "en";
    ASSERT_EQ(auralis_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), &run_params), AURALIS_STATUS_OK);
    EXPECT_STREQ(auralis_result_text(session), "hello");
    // The raw text keeps the <s> and </s> markers that the plain text leaves out.
    EXPECT_STREQ(auralis_result_raw_text(session), "<s>hello</s>");
    EXPECT_STREQ(auralis_result_language(session), "en");
    EXPECT_EQ(auralis_result_n_segments(session), 1);
    EXPECT_EQ(auralis_result_n_speaker_turns(session), 1);
    // Checked before the session is freed, so the release is tied to the end of the run and not to
    // the teardown.
    EXPECT_EQ(fake::behaviour().run_ends, 1) << "the run's compute resources were released";

    // The session goes first because it was created on the model. The counters live outside both
    // objects, so they can still be read after the two frees.
    auralis_session_free(session);
    auralis_model_free(model);
    EXPECT_EQ(fake::behaviour().sessions_freed, 1);
    EXPECT_EQ(fake::behaviour().models_freed, 1);
}

}  // namespace
