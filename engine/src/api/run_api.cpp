// The run entry point.
#include <cmath>

#include "api/entry_guard.h"
#include "auralis.h"
#include "base/log.h"
#include "runtime/run_path.h"
#include "runtime/session.h"

namespace {

// The index of the first of the n samples that is not finite (zero and
// subnormals are), or -1.
int32_t first_non_finite(const float* pcm, int32_t n_samples) {
    for (int32_t i = 0; i < n_samples; ++i) {
        if (!std::isfinite(pcm[i])) return i;
    }
    return -1;
}

// 1 after a line naming the first sample that is NaN or infinite.
auralis_status refuse_non_finite(const float* pcm, int32_t index) {
    auralis::engine_log(auralis::kLogError, "auralis_run: pcm[%d] is %s; pass finite samples", index,
                        std::isnan(pcm[index]) ? "NaN" : (pcm[index] > 0 ? "+infinity" : "-infinity"));
    return AURALIS_STATUS_INVALID_ARGUMENT;
}

}  // namespace

extern "C" {

auralis_status auralis_run(auralis_session* session, const float* pcm, int32_t n_samples,
                           const auralis_run_params* params) {
    if (pcm != nullptr) {
        const int32_t bad = first_non_finite(pcm, n_samples);
        if (bad >= 0) return refuse_non_finite(pcm, bad);
    }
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
