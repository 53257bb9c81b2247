/*
 * Adapts an architecture's single-clip hook to the list runner, which does the looping, abort
 * checks and result keeping.
 */
#include "runtime/batch_one_by_one.h"

#include "runtime/batch_runners.h"
#include "runtime/session.h"

namespace auralis {

bool batch_arguments_present(const auralis_session* session, const float* const* samples, const int32_t* counts,
                             int32_t n_clips) {
    return session != nullptr && samples != nullptr && counts != nullptr && n_clips >= 1 && session->model != nullptr;
}

auralis_status run_clips_one_by_one(auralis_session* session, const float* const* samples, const int32_t* counts,
                                    int32_t n_clips, const auralis_run_params* params, RunHook run) {
    // The hook must not be null: the lambda around it is never empty, so the runner's test for a
    // missing function passes regardless.
    return run_batch_list(session, samples, counts, n_clips,
                          [&](const float* clip, int32_t n_samples) { return run(session, clip, n_samples, params); });
}

}  // namespace auralis
