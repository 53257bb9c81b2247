// Session creation and release through the public API: the argument checks
// in their order, the exception guard, and clean release.
#include <gtest/gtest.h>

#include <string>

#include "auralis.h"
#include "fake_architecture.h"
#include "log_capture.h"

namespace {

// Each test gets a model from a fake architecture, loaded before it runs and freed after it, and
// opens sessions on that model through the public C functions. The fake's session hook and the
// tests share one record, fake::behaviour(): a test sets how the hook should act, calls
// auralis_session_init, then reads back what the hook saw and how many sessions and models were
// freed. A session does not own its model by default, so sessions are freed first and the fixture
// frees the model last. A test that hands the model over must clear model_.
class SessionTest : public fake::FakeArchTest {
protected:
    void SetUp() override {
        model_ = load_ok(write_model("m.gguf"));
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can use model_
        // without checking it again.
        ASSERT_NE(model_, nullptr);
    }
    // This also runs with model_ null, after the test that gives the model away, so the call has
    // to accept null.
    void TearDown() override { auralis_model_free(model_); }
    auralis_model* model_ = nullptr;
};

TEST_F(SessionTest, ArgumentChecksInOrder) {
    // This model serves the voice-activity role alone, so a plain session on it is refused with
    // ROLE_NOT_SERVED.
    auralis_model* vad = load_ok(write_model(
        "vad.gguf", "fake_vad", [](fixture::GgufBuilder& b) { b.set_u32(fake::kRolesKey, AURALIS_ROLE_VAD); }));
    ASSERT_NE(vad, nullptr);
    // The init call fills in defaults first, then the four fields under test are overwritten. A
    // size of 24 is what init itself writes, as the next test checks, so rows with 24 differ from
    // the defaults in the other fields alone.
    auto params_with = [](uint64_t size, int32_t threads, int32_t kv, int32_t n_ctx) {
        auralis_session_params p;
        auralis_session_params_init(&p);
        p.struct_size = size;
        p.n_threads = threads;
        p.kv_type = kv;
        p.n_ctx = n_ctx;
        return p;
    };
    // Rows with two problems pin the order of the checks: the VAD model with size 8 reports the
    // role, so the role comes before the size, and size 15 with -1 threads reports the size, so
    // the size comes before the fields. Where null_params is set, the params column is a filler
    // and null is passed instead.
    const struct {
        const char* what;
        auralis_model* model;
        auralis_session_params params;
        bool null_params;
        auralis_status status;
    } cases[] = {
        {"null model", nullptr, params_with(24, 0, 0, 0), false, AURALIS_STATUS_INVALID_ARGUMENT},
        {"vad model", vad, params_with(24, 0, 0, 0), false, AURALIS_STATUS_ROLE_NOT_SERVED},
        {"vad model before bad size", vad, params_with(8, 0, 0, 0), false, AURALIS_STATUS_ROLE_NOT_SERVED},
        {"defaults", model_, {}, true, AURALIS_STATUS_OK},
        {"size 15", model_, params_with(15, 0, 0, 0), false, AURALIS_STATUS_BAD_STRUCT_SIZE},
        {"size 15 before threads", model_, params_with(15, -1, 0, 0), false, AURALIS_STATUS_BAD_STRUCT_SIZE},
        {"negative threads", model_, params_with(24, -1, 0, 0), false, AURALIS_STATUS_INVALID_ARGUMENT},
        {"kv type 3", model_, params_with(24, 0, 3, 0), false, AURALIS_STATUS_INVALID_ARGUMENT},
        {"kv type -1", model_, params_with(24, 0, -1, 0), false, AURALIS_STATUS_INVALID_ARGUMENT},
        {"kv type 2", model_, params_with(24, 4, 2, 0), false, AURALIS_STATUS_OK},
        {"negative n_ctx", model_, params_with(24, 0, 0, -1), false, AURALIS_STATUS_INVALID_ARGUMENT},
        {"n_ctx 448", model_, params_with(24, 0, 0, 448), false, AURALIS_STATUS_OK},
    };
    // Capture starts after both models are loaded, so lines written while loading them do not
    // count against the check below.
    log_capture::LogCapture log;
    for (const auto& c : cases) {
        // The counter is cleared for each row, so the check below reads 1 for an accepted row and
        // 0 for a refused one, whatever ran before. Zero shows that the arguments are checked
        // before the hook is called.
        fake::behaviour().init_calls = 0;
        // The out pointer starts as a non-null dummy. A refused call passes the next check only if
        // it writes null; leaving the pointer alone would look like a session.
        auralis_session* session = reinterpret_cast<auralis_session*>(0x1);
        EXPECT_EQ(auralis_session_init(c.model, c.null_params ? nullptr : &c.params, &session), c.status) << c.what;
        EXPECT_EQ(session != nullptr, c.status == AURALIS_STATUS_OK) << c.what;
        EXPECT_EQ(fake::behaviour().init_calls, c.status == AURALIS_STATUS_OK ? 1 : 0) << c.what;
        // On refused rows this passes null, which must be accepted.
        auralis_session_free(session);
    }
    EXPECT_TRUE(log.lines().empty()) << "the checks log nothing";
    // With no place to put the session the call is refused, even though the model and the default
    // parameters are valid.
    EXPECT_EQ(auralis_session_init(model_, nullptr, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
    // The fixture frees model_ alone, so the second model is freed here, after the last use of it.
    auralis_model_free(vad);
}

TEST_F(SessionTest, TheHookSeesTheParameters) {
    auralis_session_params params;
    auralis_session_params_init(&params);
    // These values differ from the ones init leaves behind, so a hook that was handed defaults
    // would not pass. The size is left as init wrote it.
    params.n_threads = 6;
    params.kv_type = AURALIS_KV_F16;
    params.n_ctx = 100;
    auralis_session* session = nullptr;
    ASSERT_EQ(auralis_session_init(model_, &params, &session), AURALIS_STATUS_OK);
    const auralis_session_params& seen = fake::behaviour().session_params;
    EXPECT_EQ(seen.struct_size, 24u);
    EXPECT_EQ(seen.n_threads, 6);
    EXPECT_EQ(seen.kv_type, AURALIS_KV_F16);
    EXPECT_EQ(seen.n_ctx, 100);
    // The public handle is opened up here: the session points at the caller's own model and is
    // marked as not owning it.
    EXPECT_EQ(session->model, model_);
    EXPECT_FALSE(session->owns_model);
    auralis_session_free(session);
    EXPECT_EQ(fake::behaviour().sessions_freed, 1);
    EXPECT_EQ(fake::behaviour().models_freed, 0) << "the session does not own its model";
}

TEST_F(SessionTest, HookFailuresLeaveNothingBehind) {
    // The builds column says whether the hook writes a session pointer before it throws or
    // returns, and so how many frees to expect: 1 when it does, 0 in the last row. A null message
    // means the hook's own status is passed through and the log is not examined.
    const struct {
        const char* what;
        fake::Throw throws;
        bool builds;
        auralis_status hook_status;
        auralis_status status;
        const char* message;
    } cases[] = {
        {"bad_alloc", fake::Throw::kBadAlloc, true, AURALIS_STATUS_OK, AURALIS_STATUS_OUT_OF_MEMORY,
         "auralis_session_init: out of memory"},
        {"runtime_error", fake::Throw::kRuntimeError, true, AURALIS_STATUS_OK, AURALIS_STATUS_BACKEND_ERROR,
         "auralis_session_init: caught backend exception: fake failure"},
        {"unknown", fake::Throw::kUnknown, true, AURALIS_STATUS_OK, AURALIS_STATUS_BACKEND_ERROR,
         "auralis_session_init: caught unknown backend exception"},
        {"failure with a session", fake::Throw::kNothing, true, AURALIS_STATUS_OUT_OF_MEMORY,
         AURALIS_STATUS_OUT_OF_MEMORY, nullptr},
        {"success without a session", fake::Throw::kNothing, false, AURALIS_STATUS_OK, AURALIS_STATUS_NOT_IMPLEMENTED,
         "auralis_session_init: the 'fake_asr' session hook reported success without a session"},
    };
    for (const auto& c : cases) {
        // All three settings are written for each row, so nothing carries over from the row
        // before. The free counter restarts too, which lets the last check compare with 1 or 0 and
        // not a running total.
        fake::behaviour().init_throws = c.throws;
        fake::behaviour().init_builds_session = c.builds;
        fake::behaviour().init_status = c.hook_status;
        fake::behaviour().sessions_freed = 0;
        log_capture::LogCapture log;
        auralis_session* session = nullptr;
        EXPECT_EQ(auralis_session_init(model_, nullptr, &session), c.status) << c.what;
        EXPECT_EQ(session, nullptr) << c.what;
        if (c.message != nullptr) {
            EXPECT_TRUE(log.has(auralis::kLogError, c.message)) << c.what;
        }
        // A session the hook built before it threw is lost to the hook (the
        // pointer was written, so the guard frees it).
        EXPECT_EQ(fake::behaviour().sessions_freed, c.builds ? 1 : 0) << c.what;
    }
}

TEST_F(SessionTest, ASessionThatOwnsItsModelFreesItToo) {
    auralis_session* session = nullptr;
    ASSERT_EQ(auralis_session_init(model_, nullptr, &session), AURALIS_STATUS_OK);
    // Ownership is switched on by hand, since auralis_session_init leaves it off. The free below
    // must then release the model as well as the session.
    session->owns_model = true;
    auralis_session_free(session);
    EXPECT_EQ(fake::behaviour().models_freed, 1);
    // The model is gone by now; without this line TearDown would free it a second time.
    model_ = nullptr;
    auralis_session_free(nullptr);
}

TEST_F(SessionTest, FreshSessionReportsNoResult) {
    auralis_session* session = nullptr;
    ASSERT_EQ(auralis_session_init(model_, nullptr, &session), AURALIS_STATUS_OK);
    // A null session must answer like one that has not run: empty strings, not null pointers, and
    // zero counts. EXPECT_STREQ tells the two apart, as it does not take null for "".
    for (const auralis_session* s :
         {static_cast<const auralis_session*>(session), static_cast<const auralis_session*>(nullptr)}) {
        EXPECT_STREQ(auralis_result_text(s), "");
        EXPECT_STREQ(auralis_result_raw_text(s), "");
        EXPECT_STREQ(auralis_result_language(s), "");
        EXPECT_EQ(auralis_result_timestamps(s), 0);
        EXPECT_EQ(auralis_result_n_tokens(s), 0);
        EXPECT_EQ(auralis_result_n_words(s), 0);
        EXPECT_EQ(auralis_result_n_segments(s), 0);
        EXPECT_EQ(auralis_result_n_speaker_turns(s), 0);
    }
    auralis_timings timings;
    auralis_timings_init(&timings);
    // Having no result is not an error for the timings: the call succeeds and the decode time is
    // zero, while the load time is already there. A null session or a null out pointer is refused.
    EXPECT_EQ(auralis_result_get_timings(session, &timings), AURALIS_STATUS_OK);
    EXPECT_FLOAT_EQ(timings.load_ms, 1.5f);
    EXPECT_EQ(timings.decode_ms, 0.0f);
    EXPECT_EQ(auralis_result_get_timings(nullptr, &timings), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(auralis_result_get_timings(session, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
    auralis_session_free(session);
}

}  // namespace
