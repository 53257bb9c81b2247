/*
 * Routes the stream calls to the hooks in the model's architecture record and keeps the session's
 * open or closed state around them. Each call first checks the session and looks up its hook, then
 * checks the state or the arguments, and only then runs the hook. Validate and begin pass through
 * the same request checks, so they refuse the same parameters before their hooks are asked. The
 * hooks do the decoding and report through the session's counters, which fill_stream_progress
 * turns into milliseconds.
 */
#include "runtime/stream_path.h"

#include "runtime/model.h"
#include "runtime/run_path.h"
#include "runtime/session.h"

namespace auralis {

namespace {

constexpr int32_t kStreamClosed = 0;
constexpr int32_t kStreamOpen = 1;

const arch_ops* record_of(const auralis_session* session) {
    return session->model != nullptr ? session->model->ops : nullptr;
}

// Reads one hook slot through a pointer to member. A session without a model, a model without a
// record and an empty slot all give null, which the callers treat as a missing hook.
template <class Hook>
Hook hook_of(const auralis_session* session, Hook arch_ops::*slot) {
    const arch_ops* record = record_of(session);
    return record != nullptr ? record->*slot : nullptr;
}

// The checks validate and begin share: the run parameters as a run takes
// them, then the head of the stream's own extension.
auralis_status check_stream_request(auralis_session* session, const auralis_run_params* params,
                                    const auralis_stream_params* stream, auralis_run_params* copy) {
    // The copy is made first because the later check and the hook work on it, not on the caller's
    // struct.
    auralis_status status = copy_checked_run_params(params, copy);
    if (status != AURALIS_STATUS_OK) return status;
    status = check_run_request(session, copy);
    if (status != AURALIS_STATUS_OK) return status;
    // A stream without an extension is valid, and so is a null stream, so the hook must accept
    // both.
    if (stream == nullptr || stream->extension == nullptr) return AURALIS_STATUS_OK;
    return check_extension_head(session->model, kExtensionStream, stream->extension);
}

}  // namespace

auralis_status stream_validate(auralis_session* session, const auralis_run_params* params,
                               const auralis_stream_params* stream) {
    if (session == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    const StreamValidateHook validate = hook_of(session, &arch_ops::stream_validate);
    if (validate == nullptr) return AURALIS_STATUS_NOT_IMPLEMENTED;
    auralis_run_params copy{};
    const auralis_status status = check_stream_request(session, params, stream, &copy);
    if (status != AURALIS_STATUS_OK) return status;
    // Neither stream_state nor aborted is touched, so validating while a stream is open leaves it
    // open.
    return validate(session, &copy, stream);
}

auralis_status stream_begin(auralis_session* session, const auralis_run_params* params,
                            const auralis_stream_params* stream) {
    if (session == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    const StreamBeginHook begin = hook_of(session, &arch_ops::stream_begin);
    if (begin == nullptr) return AURALIS_STATUS_NOT_IMPLEMENTED;
    // Closed before the checks, so a begin refused for bad parameters also ends a stream that was
    // open. Only a null session or a missing hook returns earlier and leaves the state alone.
    session->stream_state = kStreamClosed;
    auralis_run_params copy{};
    auralis_status status = check_stream_request(session, params, stream, &copy);
    if (status != AURALIS_STATUS_OK) return status;
    // Cleared only after the checks pass; a refused begin keeps the flag of the previous run.
    session->aborted = false;
    status = begin(session, &copy, stream);
    if (status == AURALIS_STATUS_OK) session->stream_state = kStreamOpen;
    return status;
}

auralis_status stream_feed(auralis_session* session, const float* pcm, int32_t n_samples,
                           auralis_stream_progress* progress) {
    if (session == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    const StreamFeedHook feed = hook_of(session, &arch_ops::stream_feed);
    if (feed == nullptr) return AURALIS_STATUS_NOT_IMPLEMENTED;
    // Comes after the hook lookup, so an architecture without streaming answers not implemented
    // even though its stream is closed.
    if (session->stream_state != kStreamOpen) return AURALIS_STATUS_INVALID_ARGUMENT;
    // Zero samples with a null pcm pass and reach the hook. A failing feed does not close the
    // stream.
    if (n_samples < 0 || (n_samples > 0 && pcm == nullptr)) return AURALIS_STATUS_INVALID_ARGUMENT;
    return feed(session, pcm, n_samples, progress);
}

auralis_status stream_finish(auralis_session* session, auralis_stream_progress* progress) {
    if (session == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    const StreamFinishHook finish = hook_of(session, &arch_ops::stream_finish);
    if (finish == nullptr) return AURALIS_STATUS_NOT_IMPLEMENTED;
    if (session->stream_state != kStreamOpen) return AURALIS_STATUS_INVALID_ARGUMENT;
    // Closed before the hook runs, so a second finish is refused even if this one fails.
    session->stream_state = kStreamClosed;
    return finish(session, progress);
}

void stream_reset(auralis_session* session) {
    if (session == nullptr) return;
    session->stream_state = kStreamClosed;
    // The state is already closed here, so a reset works without a hook too.
    if (const StreamResetHook reset = hook_of(session, &arch_ops::stream_reset); reset != nullptr) reset(session);
}

void fill_stream_progress(const auralis_session& session, bool updated, auralis_stream_progress* progress) {
    if (progress == nullptr) return;
    const StreamCounters& counters = session.stream_counters;
    progress->updated = updated;
    progress->revision = counters.revision;
    progress->audio_received_ms = counters.audio_received_us / 1000;
    progress->audio_decoded_ms = counters.audio_decoded_us / 1000;
    // Subtracted in microseconds and divided once, so the lag can differ by one from the two
    // rounded fields: 2500900 received and 1000950 decoded give 2500 and 1000, but a lag of 1499.
    progress->lag_ms = (counters.audio_received_us - counters.audio_decoded_us) / 1000;
}

}  // namespace auralis
