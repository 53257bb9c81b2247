/*
 * Runs a batch clip by clip on one session and collects a result per clip in batch_results. Each
 * round asks for an abort, resets the session's result, calls the per-clip function and stores a
 * snapshot before the next clip overwrites it. The strided runner serves clips whose encoding was
 * done together; the list runner starts from separate sample arrays and also tracks soft stops.
 */
#include "runtime/batch_runners.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "runtime/session.h"

namespace auralis {

namespace {

// Asks the session's abort callback; a true answer marks the session aborted.
bool abort_requested(auralis_session* session) {
    if (session->abort_cb == nullptr || !session->abort_cb(session->abort_user_data)) return false;
    session->aborted = true;
    return true;
}

bool is_soft_stop(auralis_status status) {
    return status == AURALIS_STATUS_OUTPUT_TRUNCATED || status == AURALIS_STATUS_OUTPUT_REPETITION;
}

// A clip without a result: nothing but its status.
auralis_batch_result empty_result(auralis_status status) {
    auralis_batch_result result;
    result.status = status;
    return result;
}

template <class Fn>
void require_clip_function(const Fn& finish_clip, const char* runner) {
    if (!finish_clip) throw std::invalid_argument(std::string(runner) + ": no per-clip function was given");
}

}  // namespace

auralis_status run_batch_strided(auralis_session* session, int32_t n_clips, const float* base, int64_t stride,
                                 int64_t total_encode_us, int64_t total_frontend_us, const StridedClipFn& finish_clip) {
    require_clip_function(finish_clip, "run_batch_strided");
    session->batch_results.clear();
    // The shared time is split evenly in whole microseconds: 1000 over 3 clips gives 333 each. The
    // max avoids a division by zero for an empty batch.
    const int64_t clip_encode_us = total_encode_us / std::max(n_clips, 1);
    const int64_t clip_frontend_us = total_frontend_us / std::max(n_clips, 1);
    for (int32_t i = 0; i < n_clips; ++i) {
        // Clips finished before the abort keep their entries in batch_results.
        if (abort_requested(session)) return AURALIS_STATUS_ABORTED;
        reset_result(session);
        // The stride counts floats, not bytes: with stride 80, clip 2 starts at base + 160. A
        // failing status goes into that clip's result and the loop carries on.
        const auralis_status status = finish_clip(i, base + i * stride);
        auralis_batch_result result = snapshot_result(*session, status);
        result.frontend_us = clip_frontend_us;
        result.encode_us = clip_encode_us;
        session->batch_results.push_back(std::move(result));
    }
    return AURALIS_STATUS_OK;
}

auralis_status run_batch_list(auralis_session* session, const float* const* samples, const int32_t* counts,
                              int32_t n_clips, const ListClipFn& finish_clip) {
    require_clip_function(finish_clip, "run_batch_list");
    session->batch_results.clear();
    bool any_soft_stop = false;
    for (int32_t i = 0; i < n_clips; ++i) {
        if (abort_requested(session)) {
            session->truncated = any_soft_stop;
            return AURALIS_STATUS_ABORTED;
        }
        reset_result(session);
        session->frontend_us = 0;
        session->encode_us = 0;
        session->decode_us = 0;
        session->truncated = false;
        session->repetition = false;
        // A missing or empty clip still gets an entry, so result i stays matched to clip i.
        const bool present = samples != nullptr && counts != nullptr && samples[i] != nullptr && counts[i] > 0;
        const auralis_status status = present ? finish_clip(samples[i], counts[i]) : AURALIS_STATUS_INVALID_ARGUMENT;
        any_soft_stop = any_soft_stop || is_soft_stop(status);
        // A clip that failed but left a valid result keeps its partial output; otherwise only the
        // status is stored.
        const bool kept = status == AURALIS_STATUS_OK || session->valid;
        session->batch_results.push_back(kept ? snapshot_result(*session, status) : empty_result(status));
        // Here the aborted clip already has its entry, unlike an abort caught at the top of the
        // loop.
        if (status == AURALIS_STATUS_ABORTED) {
            session->truncated = any_soft_stop;
            return AURALIS_STATUS_ABORTED;
        }
    }
    // The flag is cleared for each clip, so the batch's answer is kept apart: after OK, truncated,
    // OK it is still true. A repetition stop sets it too.
    session->truncated = any_soft_stop;
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
