// The bases of every session. SessionCore holds what the runtime reads and
// writes of any session (model link, timings, abort hook, compute
// resources); auralis_session adds the result of the last run, which the API
// getters copy out.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "auralis.h"
#include "runtime/result.h"
#include "runtime/session_backends.h"
#include "runtime/step_threads.h"

struct auralis_model;

namespace auralis {

using AbortCallback = bool (*)(void* user_data);

struct SessionCore {
    SessionCore() = default;
    SessionCore(const SessionCore&) = delete;
    SessionCore& operator=(const SessionCore&) = delete;
    // Releases the scheduler and the compute context, then the backends.
    // May throw: auralis_session_free contains and logs whatever a teardown
    // throws.
    virtual ~SessionCore() noexcept(false);

    // Called after every run to drop per-run state.
    virtual void on_run_end();

    auralis_model* model = nullptr;  // not owned, unless owns_model
    int32_t n_threads = 0;
    int64_t frontend_us = 0;
    int64_t encode_us = 0;
    int64_t decode_us = 0;
    // Set only by embedders; a true answer stops the run.
    AbortCallback abort_cb = nullptr;
    void* abort_user_data = nullptr;
    bool aborted = false;
    ggml_backend_sched_t sched = nullptr;
    // The backends the scheduler computes on: the session's own, one on each
    // device of the model's list, made with the first scheduler and kept
    // while the session lives.
    SessionBackends compute_backends;
    ggml_context* compute_ctx = nullptr;
    // When set, freeing the session also frees its model. Never set for
    // sessions made through the API.
    bool owns_model = false;
    int32_t n_ctx = 0;
    int32_t kv_type = 0;
    // The thread count of the decoder's per-token steps, chosen by the
    // session's first steps.
    StepThreads step_threads;
    // The same for the steps that advance several sequences at once (a
    // graph of another size), chosen by the session's first batched steps.
    StepThreads batched_step_threads;
};

// Counters of an open stream, kept by the streaming hooks. The progress
// record a feed or a finish fills is made from them (fill_stream_progress).
struct StreamCounters {
    // The result's revision: raised by every rebuild of the stream's result.
    int32_t revision = 0;
    // The current result's segment, word and token counts.
    int32_t n_segments = 0;
    int32_t n_words = 0;
    int32_t n_tokens = 0;
    int64_t audio_received_us = 0;
    // Audio whose output is committed.
    int64_t audio_decoded_us = 0;
    // How much settled history the architecture keeps; 0 is its default.
    int64_t stable_history = 0;
};

// Text state of an open stream, kept by the streaming hooks.
struct StreamTextState {
    std::string committed;
    std::string tentative;
    std::vector<std::string> pieces;
    std::vector<int64_t> piece_ends_ms;
    std::string context;
    std::string emitted;
    std::string delta;
    int64_t delta_start_ms = 0;
    std::deque<std::string> events;
};

}  // namespace auralis

// The base of every speech-recognition session. Its constructor builds the
// empty result: every architecture's session constructor runs it first.
struct auralis_session : auralis::SessionCore {
    std::vector<auralis_token> tokens;
    std::vector<auralis_word> words;
    std::vector<auralis_segment> segments;
    std::vector<auralis_speaker_turn> speaker_turns;
    std::string text;
    // Decoded text of all output tokens, control tokens included.
    std::string raw_text;
    // One per clip of the last batch.
    std::vector<auralis_batch_result> batch_results;
    // Language code used or detected.
    std::string language;
    // Granularity the run produced (auralis_timestamps).
    int32_t timestamps = AURALIS_TIMESTAMPS_NONE;
    // A result is present; the getters answer only while it is set.
    bool valid = false;
    // Decoding stopped early (a cap, or a repetition).
    bool truncated = false;
    // Decoding stopped because the output began repeating itself.
    bool repetition = false;
    // 1 while a stream is open on the session (the stream calls of
    // runtime/stream_path.h open and close it).
    int32_t stream_state = 0;
    auralis::StreamCounters stream_counters;
    auralis::StreamTextState stream_text;
};

// The bases of the analysis sessions (runtime/role_ops.h): an
// architecture's voice-activity, diarization or language-identification
// session derives from one of them. open_role_session attaches the model,
// the thread count and the abort callback.
struct auralis_vad_session : auralis::SessionCore {};
struct auralis_diarize_session : auralis::SessionCore {};
struct auralis_langid_session : auralis::SessionCore {};

namespace auralis {

// Clears the result before a run: the lists, texts, produced granularity and
// valid flag, the stream counters, and the per-run part of the stream text
// state. Leaves truncated, repetition, the timings and the batch results.
void reset_result(auralis_session* session);

// After every run the run path started: releases the scheduler and the
// compute context (both end null), then calls on_run_end.
void end_run(SessionCore* session);

// The session's result as one clip of a batch, with the given status and the
// session's three durations.
auralis_batch_result snapshot_result(const auralis_session& session, auralis_status status);

}  // namespace auralis
