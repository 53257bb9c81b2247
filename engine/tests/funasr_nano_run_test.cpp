// FunASR-Nano runs through the public API on forced-output models: the
// transcript and its segment, the early stops and their statuses, the
// refusals before any decoder work, the context limit, the cache kept from
// run to run, and the abort asked before every step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/funasr_nano/funasr_nano_model.h"
#include "auralis.h"
#include "forced_chain_runs.h"
#include "funasr_nano_fixture.h"
#include "log_capture.h"

namespace {

namespace ff = funasr_nano_fixture;
using auralis::funasr_nano::FunAsrNanoSession;

// The traits through which the shared forced_chain_runs templates reach this model: its types, its
// log tag and its chains. Each member is static or a type, so the templates need no object of it.
struct FunAsrNanoRuns {
    using Loaded = ff::Loaded;
    using Session = FunAsrNanoSession;
    static constexpr const char* kRunTag = "funasr_nano run";
    static fixture::ModelSpec forced(const forced_chain_runs::Chain& next) { return ff::forced_description(next); }
    static forced_chain_runs::Chain answer() { return ff::hello_chain(); }
    static forced_chain_runs::Chain cycling() { return ff::cycling_chain(); }
    static forced_chain_runs::Chain silent() { return ff::silent_chain(); }
};

// Returns a mutable reference into the session that loaded owns, so it must not be kept longer
// than loaded.
FunAsrNanoSession& session_of(const ff::Loaded& loaded) {
    return forced_chain_runs::session_of<FunAsrNanoRuns>(loaded);
}

TEST(FunAsrNanoRun, TranscribesIntoTextAndOneSegment) {
    ff::Loaded loaded(ff::forced_description(ff::hello_chain()));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    // At 16000 samples a second, 24000 samples last 1.5 s, which is the 1500 ms expected of the
    // segment below.
    ASSERT_EQ(loaded.run(ff::clip(24000)), AURALIS_STATUS_OK);
    EXPECT_EQ(loaded.text(), " hello world");
    EXPECT_EQ(loaded.raw_text(), " hello world");
    forced_chain_runs::expect_one_segment(loaded, 1500);
    EXPECT_FALSE(session_of(loaded).truncated);
}

// The forced chain fixes the answer, so this checks that a prompt with hotwords, a language and
// normalisation switched on still runs through to the same text.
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
    forced_chain_runs::expect_early_stops_keep_the_partial_text<FunAsrNanoRuns>(" hello world");
}

TEST(FunAsrNanoRun, AClipShorterThanOneWindowIsRefused) {
    ff::Loaded loaded(ff::forced_description(ff::hello_chain()));
    log_capture::LogCapture log;
    // 399 samples are too few for a single feature row (T_lfr=0), and the run stops with an error
    // instead of decoding without audio.
    EXPECT_EQ(loaded.run(ff::clip(399)), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has(auralis::kLogError, "funasr_nano run: input too short (n_samples=399 -> T_lfr=0)"))
        << log.all();
}

TEST(FunAsrNanoRun, APromptTheContextCannotHoldIsRefusedBeforeTheDecoder) {
    // The third argument limits the context to 300 tokens. One second of audio takes 3 of them,
    // and the text of the prompt uses up the rest.
    ff::Loaded loaded(ff::forced_description(ff::hello_chain()), AURALIS_BACKEND_CPU, 300);
    log_capture::LogCapture log;
    EXPECT_EQ(loaded.run(ff::clip(16000)), AURALIS_STATUS_INPUT_TOO_LONG);
    EXPECT_TRUE(log.has(auralis::kLogError, "funasr_nano run: input too long — 3 audio + ")) << log.all();
    EXPECT_TRUE(log.has(auralis::kLogError, "leave no room for output within the 300-token context")) << log.all();
    // An empty key-value cache shows that the length check came before any prompt token was
    // decoded.
    EXPECT_EQ(session_of(loaded).kv.n_used, 0) << "the prefill ran";
}

TEST(FunAsrNanoRun, AContextOfZeroOrPastTheModelIsTheModels) {
    // Zero asks for the default and 100000 is more than the model has. Neither is an error: both
    // runs succeed with the usual text.
    for (int32_t n_ctx : {0, 100000}) {
        ff::Loaded loaded(ff::forced_description(ff::hello_chain()), AURALIS_BACKEND_CPU, n_ctx);
        ASSERT_EQ(loaded.run(ff::clip(16000)), AURALIS_STATUS_OK) << n_ctx;
        EXPECT_EQ(loaded.text(), " hello world");
    }
}

// The shared check drives the abort callback, and the traits supply the model and the session.
TEST(FunAsrNanoRun, AsksTheAbortCallbackBeforeEveryStep) {
    forced_chain_runs::expect_abort_at_question<FunAsrNanoRuns>(3);
}

TEST(FunAsrNanoRun, KeepsItsCacheAndMakesItLargerOnlyForALongerClip) {
    ff::Geometry g;
    // The long clip needs 292 + 1681 = 1973 positions before the text of the prompt is counted,
    // and 8192 leaves room for that.
    g.positions = 8192;
    ff::Loaded loaded(ff::forced_description(ff::hello_chain(), g));
    // 140 s: 2333 filterbank rows, 292 audio tokens and a budget of 1681.
    forced_chain_runs::expect_cache_grows_only_for_a_longer_clip<FunAsrNanoRuns>(loaded, ff::clip(140 * 16000),
                                                                                 " hello world");
}

TEST(FunAsrNanoRun, RefusesBadInputAndForeignModels) {
    ff::Loaded loaded(ff::forced_description(ff::hello_chain()));
    // Calls the run entry of the operations table directly, so the checks tested are the model's
    // own and not those of the public API in front of it.
    forced_chain_runs::expect_refuses_bad_input(loaded.session(), auralis::funasr_nano_ops.run);
    // A plain base model, not a FunASR-Nano one: the context initialiser must refuse it and leave
    // the session pointer null.
    auralis_model other;
    auralis_session* session = nullptr;
    auralis_session_params sp;
    auralis_session_params_init(&sp);
    EXPECT_EQ(auralis::funasr_nano_init_context(&other, &sp, &session), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(session, nullptr);
}

}  // namespace
