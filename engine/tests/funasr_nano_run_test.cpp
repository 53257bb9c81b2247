// FunASR-Nano runs through the public API on forced-output models: the
// transcript and its segment, the early stops and their statuses, the
// refusals before any decoder work, the context limit, the cache kept from
// run to run, and the abort asked before every step.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "arch/funasr_nano/funasr_nano_model.h"
#include "auralis.h"
#include "funasr_nano_fixture.h"
#include "log_capture.h"

namespace {

namespace ff = funasr_nano_fixture;
using auralis::funasr_nano::FunAsrNanoSession;

FunAsrNanoSession& session_of(const ff::Loaded& loaded) { return *static_cast<FunAsrNanoSession*>(loaded.session()); }

TEST(FunAsrNanoRun, TranscribesIntoTextAndOneSegment) {
    ff::Loaded loaded(ff::forced_description(ff::hello_chain()));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    ASSERT_EQ(loaded.run(ff::clip(24000)), AURALIS_STATUS_OK);
    EXPECT_EQ(loaded.text(), " hello world");
    EXPECT_EQ(loaded.raw_text(), " hello world");
    ASSERT_EQ(auralis_result_n_segments(loaded.session()), 1);
    auralis_segment_info segment;
    auralis_segment_info_init(&segment);
    ASSERT_EQ(auralis_result_get_segment(loaded.session(), 0, &segment), AURALIS_STATUS_OK);
    EXPECT_EQ(segment.start_ms, 0);
    EXPECT_EQ(segment.end_ms, 1500);
    EXPECT_STREQ(segment.text, " hello world");
    EXPECT_FALSE(session_of(loaded).truncated);
}

TEST(FunAsrNanoRun, HotwordsAndALanguageStillTranscribe) {
    ff::Loaded loaded(ff::forced_description(ff::hello_chain()));
    const char* terms[] = {"apple", "banana"};
    auralis_run_params rp;
    auralis_run_params_init(&rp);
    rp.vocabulary = terms;
    rp.n_vocabulary = 2;
    rp.itn = 2;
    rp.language = "yue";
    ASSERT_EQ(loaded.run(ff::clip(16000), rp), AURALIS_STATUS_OK);
    EXPECT_EQ(loaded.text(), " hello world");
}

TEST(FunAsrNanoRun, StopsEarlyWithTheStatusOfWhyAndKeepsThePartialText) {
    struct Case {
        const char* what;
        std::map<int32_t, int32_t> next;
        auralis_status status;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"end-of-stream first", ff::silent_chain(), AURALIS_STATUS_OK, ""},
        {"a repeating answer", ff::cycling_chain(), AURALIS_STATUS_OUTPUT_REPETITION, " hello world"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ff::Loaded loaded(ff::forced_description(c.next));
        ASSERT_EQ(loaded.run(ff::clip(8000)), c.status);
        EXPECT_EQ(loaded.text(), c.text);
        EXPECT_EQ(session_of(loaded).truncated, c.status != AURALIS_STATUS_OK);
        EXPECT_EQ(session_of(loaded).repetition, c.status == AURALIS_STATUS_OUTPUT_REPETITION);
    }
}

TEST(FunAsrNanoRun, AClipShorterThanOneWindowIsRefused) {
    ff::Loaded loaded(ff::forced_description(ff::hello_chain()));
    log_capture::LogCapture log;
    EXPECT_EQ(loaded.run(ff::clip(399)), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has(auralis::kLogError, "funasr_nano run: input too short (n_samples=399 -> T_lfr=0)"))
        << log.all();
}

TEST(FunAsrNanoRun, APromptTheContextCannotHoldIsRefusedBeforeTheDecoder) {
    ff::Loaded loaded(ff::forced_description(ff::hello_chain()), AURALIS_BACKEND_CPU, 300);
    log_capture::LogCapture log;
    EXPECT_EQ(loaded.run(ff::clip(16000)), AURALIS_STATUS_INPUT_TOO_LONG);
    EXPECT_TRUE(log.has(auralis::kLogError, "funasr_nano run: input too long — 3 audio + ")) << log.all();
    EXPECT_TRUE(log.has(auralis::kLogError, "leave no room for output within the 300-token context")) << log.all();
    EXPECT_EQ(session_of(loaded).kv.n_used, 0) << "the prefill ran";
}

TEST(FunAsrNanoRun, AContextOfZeroOrPastTheModelIsTheModels) {
    for (int32_t n_ctx : {0, 100000}) {
        ff::Loaded loaded(ff::forced_description(ff::hello_chain()), AURALIS_BACKEND_CPU, n_ctx);
        ASSERT_EQ(loaded.run(ff::clip(16000)), AURALIS_STATUS_OK) << n_ctx;
        EXPECT_EQ(loaded.text(), " hello world");
    }
}

TEST(FunAsrNanoRun, AsksTheAbortCallbackBeforeEveryStep) {
    ff::Loaded loaded(ff::forced_description(ff::hello_chain()));
    struct Counter {
        int asked = 0;
        int stop_at = 0;
    } counter{0, 3};
    FunAsrNanoSession& session = session_of(loaded);
    session.abort_user_data = &counter;
    session.abort_cb = [](void* data) {
        auto* c = static_cast<Counter*>(data);
        return ++c->asked == c->stop_at;
    };
    EXPECT_EQ(loaded.run(ff::clip(16000)), AURALIS_STATUS_ABORTED);
    EXPECT_EQ(counter.asked, 3);
    EXPECT_TRUE(session.aborted);
}

TEST(FunAsrNanoRun, KeepsItsCacheAndMakesItLargerOnlyForALongerClip) {
    ff::Geometry g;
    g.positions = 8192;
    ff::Loaded loaded(ff::forced_description(ff::hello_chain(), g));
    FunAsrNanoSession& session = session_of(loaded);
    ASSERT_EQ(session.kv.n_ctx, 2048);
    ASSERT_EQ(loaded.run(ff::clip(16000)), AURALIS_STATUS_OK);
    const ggml_tensor* first_cache = session.kv.k;
    EXPECT_EQ(session.kv.n_ctx, 2048);
    EXPECT_EQ(session.kv.k, first_cache);
    // 140 s: 2333 filterbank rows, 292 audio tokens and a budget of 1681.
    ASSERT_EQ(loaded.run(ff::clip(140 * 16000)), AURALIS_STATUS_OK);
    EXPECT_EQ(loaded.text(), " hello world");
    EXPECT_EQ(session.kv.n_ctx, 4096);
    ASSERT_EQ(loaded.run(ff::clip(16000)), AURALIS_STATUS_OK);
    EXPECT_EQ(session.kv.n_ctx, 4096) << "the cache never shrinks";
}

TEST(FunAsrNanoRun, RefusesBadInputAndForeignModels) {
    ff::Loaded loaded(ff::forced_description(ff::hello_chain()));
    auralis_run_params rp;
    auralis_run_params_init(&rp);
    const float one = 0.0f;
    EXPECT_EQ(auralis_run(loaded.session(), nullptr, 100, &rp), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(auralis_run(loaded.session(), &one, 0, &rp), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(auralis::funasr_nano_ops.run(nullptr, &one, 1, &rp), AURALIS_STATUS_INVALID_ARGUMENT);
    auralis_model other;
    auralis_session* session = nullptr;
    auralis_session_params sp;
    auralis_session_params_init(&sp);
    EXPECT_EQ(auralis::funasr_nano_init_context(&other, &sp, &session), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(session, nullptr);
}

}  // namespace
