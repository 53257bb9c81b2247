// The run cases every audio-LLM architecture owes on its forced-output
// model files, through the public API on the CPU: the transcript's one
// segment, the early stops and the partial text they keep, the abort asked
// between steps, the cache kept from run to run, and bad input.
//
// An architecture's test names what the cases need in a small struct:
//   using Loaded = ...;   // its fixture's loaded model and session
//   using Session = ...;  // its session type behind the public handle
//   static constexpr const char* kRunTag = "...";  // its run's log tag
//   static fixture::ModelSpec forced(const Chain& next);
//   static Chain answer();   // a short answer, then end-of-stream
//   static Chain cycling();  // a two-token answer for ever
//   static Chain silent();   // end-of-stream at once
//
// Header-only: every test program is a single source file.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "audio_llm_fixture.h"
#include "auralis.h"
#include "batch_comparison.h"
#include "log_capture.h"
#include "runtime/arch_ops.h"

namespace forced_chain_runs {

using Chain = std::map<int32_t, int32_t>;
using audio_llm_fixture::clip;

template <class Arch>
typename Arch::Session& session_of(const typename Arch::Loaded& loaded) {
    return *static_cast<typename Arch::Session*>(loaded.session());
}

// The last run left one segment from 0 to `end_ms` holding the transcript.
inline void expect_one_segment(const audio_llm_fixture::LoadedModel& loaded, int32_t end_ms) {
    ASSERT_EQ(auralis_result_n_segments(loaded.session()), 1);
    auralis_segment_info segment;
    auralis_segment_info_init(&segment);
    ASSERT_EQ(auralis_result_get_segment(loaded.session(), 0, &segment), AURALIS_STATUS_OK);
    EXPECT_EQ(segment.start_ms, 0);
    EXPECT_EQ(segment.end_ms, end_ms);
    EXPECT_EQ(segment.text, loaded.text());
}

// End-of-stream first is a full, empty transcript; a repeating answer stops
// with the output-repetition status, says so in the log and keeps
// `repeated_text`, the answer up to where it began repeating.
template <class Arch>
void expect_early_stops_keep_the_partial_text(const char* repeated_text) {
    struct Case {
        const char* what;
        Chain next;
        auralis_status status;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"end-of-stream first", Arch::silent(), AURALIS_STATUS_OK, ""},
        {"a repeating answer", Arch::cycling(), AURALIS_STATUS_OUTPUT_REPETITION, repeated_text},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        typename Arch::Loaded loaded(Arch::forced(c.next));
        log_capture::LogCapture log;
        ASSERT_EQ(loaded.run(clip(8000)), c.status);
        EXPECT_EQ(loaded.text(), c.text);
        const bool repeated = c.status == AURALIS_STATUS_OUTPUT_REPETITION;
        EXPECT_EQ(session_of<Arch>(loaded).truncated, repeated);
        EXPECT_EQ(session_of<Arch>(loaded).repetition, repeated);
        if (repeated) {
            const std::string line = std::string(Arch::kRunTag) + ": output began repeating a 2-token block";
            EXPECT_TRUE(log.has(auralis::kLogWarning, line)) << log.all();
        }
    }
}

// The abort callback answers true at its `stop_at`-th question: the run of
// a second of audio ends aborted after exactly that many questions, with no
// transcript.
template <class Arch>
void expect_abort_at_question(int stop_at) {
    typename Arch::Loaded loaded(Arch::forced(Arch::answer()));
    const batch_comparison::AbortAtAsk abort(loaded.session(), stop_at);
    EXPECT_EQ(loaded.run(clip(16000)), AURALIS_STATUS_ABORTED);
    EXPECT_EQ(abort.asked(), stop_at);
    EXPECT_TRUE(session_of<Arch>(loaded).aborted);
    EXPECT_EQ(loaded.text(), "");
}

// The session starts with a 2048-position cache and keeps it for a second
// of audio; `long_clip` needs more and gets a new cache of 4096, which a
// second of audio after it keeps. Every run transcribes `text`.
template <class Arch>
void expect_cache_grows_only_for_a_longer_clip(typename Arch::Loaded& loaded, const std::vector<float>& long_clip,
                                               const char* text) {
    typename Arch::Session& session = session_of<Arch>(loaded);
    ASSERT_EQ(session.kv.n_ctx, 2048);
    ASSERT_EQ(loaded.run(clip(16000)), AURALIS_STATUS_OK);
    const ggml_tensor* first_cache = session.kv.k;
    EXPECT_EQ(session.kv.n_ctx, 2048);
    ASSERT_EQ(loaded.run(long_clip), AURALIS_STATUS_OK);
    EXPECT_EQ(loaded.text(), text);
    EXPECT_EQ(session.kv.n_ctx, 4096);
    const ggml_tensor* long_cache = session.kv.k;
    EXPECT_NE(long_cache, first_cache);
    ASSERT_EQ(loaded.run(clip(16000)), AURALIS_STATUS_OK);
    EXPECT_EQ(loaded.text(), text);
    EXPECT_EQ(session.kv.n_ctx, 4096) << "the cache never shrinks";
    EXPECT_EQ(session.kv.k, long_cache);
}

// Null samples, no samples and a null session are refused, through the
// public API and through the architecture's own run hook.
inline void expect_refuses_bad_input(auralis_session* session, auralis::RunHook run) {
    auralis_run_params rp;
    auralis_run_params_init(&rp);
    const float one = 0.0f;
    EXPECT_EQ(auralis_run(session, nullptr, 100, &rp), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(auralis_run(session, &one, 0, &rp), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(run(nullptr, &one, 1, &rp), AURALIS_STATUS_INVALID_ARGUMENT);
}

}  // namespace forced_chain_runs
