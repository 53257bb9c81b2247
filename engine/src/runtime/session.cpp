/*
 * Ends and empties a session's run state: it frees the compute resources, clears the last result
 * and copies that result out as one clip of a batch. Teardown and the end of a run share one
 * release helper, so the scheduler and the compute context go the same way in both.
 */
#include "runtime/session.h"

#include "runtime/devices.h"

namespace auralis {

// The body runs before the members are destroyed, so the scheduler is gone before compute_backends
// frees the backends it computes on.
SessionCore::~SessionCore() noexcept(false) { release_session_compute(&sched, &compute_ctx); }

// Empty by default, so a session without per-run state needs no override.
void SessionCore::on_run_end() {}

void reset_result(auralis_session* session) {
    session->tokens.clear();
    session->words.clear();
    session->segments.clear();
    session->speaker_turns.clear();
    session->text.clear();
    session->raw_text.clear();
    session->language.clear();
    session->timestamps = AURALIS_TIMESTAMPS_NONE;
    session->valid = false;
    session->stream_counters = StreamCounters{};
    // Only these four fields are emptied; committed, tentative, pieces, piece_ends_ms and context
    // keep their contents.
    session->stream_text.emitted.clear();
    session->stream_text.delta.clear();
    session->stream_text.delta_start_ms = 0;
    session->stream_text.events.clear();
}

void end_run(SessionCore* session) {
    // Released before the hook, so an override of on_run_end finds no scheduler or compute context
    // to use.
    release_session_compute(&session->sched, &session->compute_ctx);
    session->on_run_end();
}

auralis_batch_result snapshot_result(const auralis_session& session, auralis_status status) {
    // The truncated, repetition and aborted flags are not carried over.
    auralis_batch_result result;
    result.tokens = session.tokens;
    result.words = session.words;
    result.segments = session.segments;
    result.speaker_turns = session.speaker_turns;
    result.text = session.text;
    result.raw_text = session.raw_text;
    result.language = session.language;
    result.timestamps = session.timestamps;
    result.valid = session.valid;
    result.status = status;
    result.frontend_us = session.frontend_us;
    result.encode_us = session.encode_us;
    result.decode_us = session.decode_us;
    return result;
}

}  // namespace auralis
