/*
 * Takes a graph through the session's scheduler: allocate_on_session places it, compute_on_session
 * computes it, and read_rows copies a result into host memory. All graphs of a session share
 * session.sched, so a result has to be read before the next graph is allocated.
 */
#include "arch/funasr_nano/funasr_nano_passes.h"

#include <ggml-backend.h>

#include "base/log.h"
#include "base/threads.h"
#include "runtime/compute_pass.h"
#include "runtime/devices.h"

namespace auralis::funasr_nano {

namespace {

constexpr int32_t kSchedulerNodes = 16384;

}  // namespace

auralis_status allocate_on_session(FunAsrNanoSession& session, const FunAsrNanoModel& model, ggml_cgraph* graph,
                                   AllocationSite site, const char* failure) {
    if (auto s = session_scheduler(&session, model.devices.backends, kSchedulerNodes, kRunPrefix); s) return s;
    // Drops the previous graph's placement, which ggml requires before another graph is allocated.
    ggml_backend_sched_reset(session.sched);
    if (sched_alloc_logged(session.sched, graph, kLogPrefix, site, -1)) return AURALIS_STATUS_OK;
    engine_log(kLogError, "%s", failure);
    return AURALIS_STATUS_OUT_OF_MEMORY;
}

auralis_status compute_on_session(FunAsrNanoSession& session, ggml_cgraph* graph, const char* what,
                                  int64_t* elapsed_us) {
    default_thread_count(session.sched, session.n_threads);
    const int64_t start = ggml_time_us();
    const ggml_status status = ggml_backend_sched_graph_compute(session.sched, graph);
    // Written before the status is looked at, so a failed computation reports its time too.
    if (elapsed_us != nullptr) *elapsed_us = ggml_time_us() - start;
    if (status == GGML_STATUS_SUCCESS) return AURALIS_STATUS_OK;
    engine_log(kLogError, "funasr_nano run: %s graph compute failed (%d)", what, int(status));
    return AURALIS_STATUS_BACKEND_ERROR;
}

void read_rows(const ggml_tensor* t, std::vector<float>& out) {
    // One float per element while the copy counts bytes, so t must be a contiguous F32 tensor.
    out.resize(size_t(ggml_nelements(t)));
    ggml_backend_tensor_get(t, out.data(), 0, ggml_nbytes(t));
}

}  // namespace auralis::funasr_nano
