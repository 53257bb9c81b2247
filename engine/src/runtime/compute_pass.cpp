/*
 * Carries a ggml graph from its metadata context through allocation to a finished computation,
 * keeping the context and the scheduler in the session. compute_graph expects allocate_graph to
 * have run on the same graph, since it uses the session's scheduler as it stands. Failures are
 * logged with the caller's op and returned as a nonzero status.
 */
#include "runtime/compute_pass.h"

#include "base/log.h"
#include "base/threads.h"
#include "runtime/devices.h"

namespace auralis {

bool new_compute_ctx(SessionCore* session, size_t bytes) {
    if (session->compute_ctx != nullptr) ggml_free(session->compute_ctx);
    // The last field is no_alloc: the context holds tensor and graph metadata, and the scheduler
    // assigns the data buffers later.
    ggml_init_params params{bytes, nullptr, true};
    session->compute_ctx = ggml_init(params);
    return session->compute_ctx != nullptr;
}

auralis_status fresh_compute_context(SessionCore* session, const char* op, size_t bytes) {
    if (new_compute_ctx(session, bytes)) return AURALIS_STATUS_OK;
    engine_log(kLogError, "%s: ggml_init for compute_ctx failed", op);
    return AURALIS_STATUS_OUT_OF_MEMORY;
}

auralis_status session_scheduler(SessionCore* session, const std::vector<ggml_backend_t>& backends, int32_t graph_size,
                                 const char* op) {
    // An existing scheduler is kept as is, so `backends` and `graph_size` count only on the call
    // that creates it.
    if (session->sched != nullptr) return AURALIS_STATUS_OK;
    if (auto s = session->compute_backends.prepare(backends, op); s) return s;
    std::vector<ggml_backend_t> own = session->compute_backends.list();
    session->sched = ggml_backend_sched_new(own.data(), nullptr, static_cast<int>(own.size()), graph_size, false, true);
    if (session->sched == nullptr) {
        engine_log(kLogError, "%s: ggml_backend_sched_new failed", op);
        return AURALIS_STATUS_BACKEND_ERROR;
    }
    return AURALIS_STATUS_OK;
}

auralis_status allocate_graph(SessionCore* session, const std::vector<ggml_backend_t>& backends, int32_t graph_size,
                              ggml_cgraph* graph, const char* op, const char* site) {
    if (auto s = session_scheduler(session, backends, graph_size, op); s) return s;
    // Drops the previous graph's assignments; ggml needs this before another graph is allocated on
    // the same scheduler.
    ggml_backend_sched_reset(session->sched);
    if (!sched_alloc_logged(session->sched, graph, site, 0, -1)) {
        engine_log(kLogError, "%s: ggml_backend_sched_alloc_graph failed", op);
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    return AURALIS_STATUS_OK;
}

auralis_status compute_graph(SessionCore* session, ggml_cgraph* graph, const char* op, const char* step,
                             int64_t* elapsed_us) {
    const int64_t start = ggml_time_us();
    default_thread_count(session->sched, session->n_threads);
    const ggml_status computed = ggml_backend_sched_graph_compute(session->sched, graph);
    if (computed != GGML_STATUS_SUCCESS) {
        engine_log(kLogError, "%s: %s failed (%d)", op, step, static_cast<int>(computed));
        return AURALIS_STATUS_BACKEND_ERROR;
    }
    // Written on success only; after a failure the caller's value is unchanged.
    if (elapsed_us != nullptr) *elapsed_us = ggml_time_us() - start;
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
