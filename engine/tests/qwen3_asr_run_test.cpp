// Whole Qwen3-ASR runs of forced-output model files through the public API
// on the CPU: the transcript and the detected language, the language hint,
// the early stops, the refusals of clips the context cannot hold, the cache
// kept from run to run, and bad input.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "arch/qwen3_asr/qwen3_asr_encoder.h"
#include "arch/qwen3_asr/qwen3_asr_model.h"
#include "auralis.h"
#include "log_capture.h"
#include "qwen3_asr_fixture.h"
#include "qwen3_asr_session_helpers.h"

namespace {

namespace qf = qwen3_asr_fixture;
using auralis::qwen3_asr::QwenAsrSession;
using qf::model_of;
using qf::samples_for_tokens;
using qf::session_of;

TEST(Qwen3AsrRun, TranscribesAndNamesTheLanguageItHeard) {
    qf::Loaded loaded(qf::forced_description(qf::hi_chain()));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    const std::vector<float> samples = qf::clip(16000);
    ASSERT_EQ(loaded.run(samples), AURALIS_STATUS_OK);
    EXPECT_EQ(loaded.text(), " hi");
    EXPECT_EQ(loaded.raw_text(), "language English<asr_text> hi");
    EXPECT_EQ(loaded.language(), "en");
    ASSERT_EQ(auralis_result_n_segments(loaded.session()), 1);
    auralis_segment_info segment;
    auralis_segment_info_init(&segment);
    ASSERT_EQ(auralis_result_get_segment(loaded.session(), 0, &segment), AURALIS_STATUS_OK);
    EXPECT_EQ(segment.start_ms, 0);
    EXPECT_EQ(segment.end_ms, 1000);
}

TEST(Qwen3AsrRun, ANamedLanguageIsWrittenIntoThePromptAndNotReported) {
    qf::Loaded loaded(qf::forced_description(qf::hi_chain()));
    ASSERT_EQ(loaded.run(qf::clip(16000), "en"), AURALIS_STATUS_OK);
    EXPECT_EQ(loaded.text(), " hi");
    EXPECT_EQ(loaded.raw_text(), " hi");
    log_capture::LogCapture log;
    EXPECT_EQ(loaded.run(qf::clip(16000), "EN"), AURALIS_STATUS_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(log.has(auralis::kLogError, "qwen3_asr: no canonical publisher name for language=\"EN\"")) << log.all();
}

TEST(Qwen3AsrRun, StopsEarlyWithTheStatusOfWhyAndKeepsThePartialText) {
    struct Case {
        const char* what;
        std::map<int32_t, int32_t> next;
        auralis_status status;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"end-of-stream first", qf::silent_chain(), AURALIS_STATUS_OK, ""},
        {"a repeating answer", qf::cycling_chain(), AURALIS_STATUS_OUTPUT_REPETITION, " hi hello"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qf::Loaded loaded(qf::forced_description(c.next));
        ASSERT_EQ(loaded.run(qf::clip(8000)), c.status);
        EXPECT_EQ(loaded.text(), c.text);
        EXPECT_EQ(session_of(loaded).truncated, c.status != AURALIS_STATUS_OK);
    }
}

TEST(Qwen3AsrRun, AClipTheContextCannotHoldIsRefusedBeforeTheEncoder) {
    qf::Loaded loaded(qf::forced_description(qf::hi_chain()), AURALIS_BACKEND_CPU, 300);
    const size_t n = samples_for_tokens(model_of(loaded), 50);
    log_capture::LogCapture log;
    EXPECT_EQ(loaded.run(qf::clip(n)), AURALIS_STATUS_INPUT_TOO_LONG);
    EXPECT_TRUE(log.has(auralis::kLogError,
                        "50 audio + 15 prompt tokens leave no room for output within the "
                        "300-token context (need 321)"))
        << log.all();
    EXPECT_TRUE(session_of(loaded).enc_out.empty()) << "the encoder ran";
}

TEST(Qwen3AsrRun, AsksTheAbortCallbackBeforeEveryStep) {
    qf::Loaded loaded(qf::forced_description(qf::hi_chain()));
    struct Counter {
        int asked = 0;
        int stop_at = 0;
    } counter{0, 3};
    QwenAsrSession& session = session_of(loaded);
    session.abort_user_data = &counter;
    session.abort_cb = [](void* data) {
        auto* c = static_cast<Counter*>(data);
        return ++c->asked == c->stop_at;
    };
    EXPECT_EQ(loaded.run(qf::clip(16000)), AURALIS_STATUS_ABORTED);
    EXPECT_EQ(counter.asked, 3);
    EXPECT_TRUE(session.aborted);
    EXPECT_EQ(loaded.text(), "");
}

TEST(Qwen3AsrRun, KeepsItsCacheAndMakesItLargerOnlyForALongerClip) {
    qf::Loaded loaded(qf::forced_description(qf::hi_chain(), qf::long_context()));
    QwenAsrSession& session = session_of(loaded);
    ASSERT_EQ(session.kv.n_ctx, 2048);
    ASSERT_EQ(loaded.run(qf::clip(16000)), AURALIS_STATUS_OK);
    const ggml_tensor* first_cache = session.kv.k;
    EXPECT_EQ(session.kv.n_ctx, 2048);
    const size_t n = samples_for_tokens(model_of(loaded), 1100);
    ASSERT_EQ(loaded.run(qf::clip(n)), AURALIS_STATUS_OK);
    EXPECT_EQ(loaded.text(), " hi");
    EXPECT_EQ(session.kv.n_ctx, 4096);
    ASSERT_EQ(loaded.run(qf::clip(16000)), AURALIS_STATUS_OK);
    EXPECT_EQ(session.kv.n_ctx, 4096) << "the cache never shrinks";
    EXPECT_NE(session.kv.k, first_cache);
}

TEST(Qwen3AsrRun, RefusesBadInput) {
    qf::Loaded loaded(qf::forced_description(qf::hi_chain()));
    auralis_run_params rp;
    auralis_run_params_init(&rp);
    const float one = 0.0f;
    EXPECT_EQ(auralis_run(loaded.session(), nullptr, 100, &rp), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(auralis_run(loaded.session(), &one, 0, &rp), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(auralis::qwen3_asr_ops.run(nullptr, &one, 1, &rp), AURALIS_STATUS_INVALID_ARGUMENT);
}

}  // namespace
