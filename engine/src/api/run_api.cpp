// The run entry point.
#include <cmath>

#include "api/entry_guard.h"
#include "auralis.h"
#include "runtime/run_path.h"
#include "runtime/session.h"

namespace {

// The first n samples are all finite (zero and subnormals included).
bool all_finite(const float* pcm, int32_t n_samples) {
    for (int32_t i = 0; i < n_samples; ++i) {
        if (!std::isfinite(pcm[i])) return false;
    }
    return true;
}

}  // namespace

extern "C" {

auralis_status auralis_run(auralis_session* session, const float* pcm, int32_t n_samples,
                           const auralis_run_params* params) {
    if (pcm != nullptr && !all_finite(pcm, n_samples)) return AURALIS_STATUS_INVALID_ARGUMENT;
    if (session != nullptr && pcm != nullptr && n_samples > 0) session->batch_results.clear();
    bool started = false;
    const auralis_status status = auralis::guarded_call("auralis_run", [&] {
        struct EndRunOnExit {
            auralis_session* session;
            const bool* started;
            ~EndRunOnExit() {
                if (*started) auralis::end_run(session);
            }
        } end_run_on_exit{session, &started};
        return auralis::run_core(session, pcm, n_samples, params, &started);
    });
    return status;
}

}  // extern "C"
