/*
 * Gives a session the memory and scheduler to run a graph. The order is fixed: get a compute
 * context, build the graph in it, allocate the graph, set its inputs, then compute, because
 * computing uses the session's scheduler as it finds it.
 */
#include "arch/whisper/whisper_compute.h"

#include "base/log.h"
#include "base/threads.h"
#include "runtime/compute_pass.h"
#include "runtime/devices.h"

namespace auralis::whisper {

bool ensure_compute_ctx(WhisperSession& session, uint64_t bytes) {
    if (session.compute_ctx != nullptr && session.compute_ctx_bytes >= bytes) {
        // Tensors and graphs built earlier in this context are gone after this call.
        ggml_reset(session.compute_ctx);
        return true;
    }
    // Cleared first, so a failed replacement leaves no size that promises a usable context.
    session.compute_ctx_bytes = 0;
    if (!new_compute_ctx(&session, size_t(bytes))) return false;
    session.compute_ctx_bytes = bytes;
    return true;
}

auralis_status whisper_alloc_graph(WhisperSession& session, const WhisperModel& model, ggml_cgraph* graph, int32_t site,
                                   const char* failure) {
    if (session.sched == nullptr) {
        if (auto s = session_scheduler(&session, model.devices.backends, kSchedulerGraphSize, "whisper run"); s) {
            return s;
        }
        // Set only when the scheduler is made, not for each graph.
        default_thread_count(session.sched, session.n_threads);
    }
    ggml_backend_sched_reset(session.sched);
    if (!sched_alloc_logged(session.sched, graph, "whisper", site, -1)) {
        if (failure != nullptr) engine_log(kLogError, "%s", failure);
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    return AURALIS_STATUS_OK;
}

auralis_status whisper_compute_graph(WhisperSession& session, ggml_cgraph* graph, const char* what) {
    const ggml_status computed = ggml_backend_sched_graph_compute(session.sched, graph);
    if (computed == GGML_STATUS_SUCCESS) return AURALIS_STATUS_OK;
    engine_log(kLogError, "whisper run: %s compute failed (%d)", what, int(computed));
    return AURALIS_STATUS_BACKEND_ERROR;
}

}  // namespace auralis::whisper
