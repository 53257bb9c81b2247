#include "runtime/compute_pass.h"

#include "base/log.h"
#include "base/threads.h"
#include "runtime/devices.h"
#include "runtime/model.h"
#include "runtime/session.h"

namespace auralis {

bool new_compute_ctx(SessionCore* session, size_t bytes) {
    if (session->compute_ctx != nullptr) ggml_free(session->compute_ctx);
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
    if (session->sched != nullptr) return AURALIS_STATUS_OK;
    std::vector<ggml_backend_t> list = backends;
    session->sched =
        ggml_backend_sched_new(list.data(), nullptr, static_cast<int>(list.size()), graph_size, false, true);
    if (session->sched == nullptr) {
        engine_log(kLogError, "%s: ggml_backend_sched_new failed", op);
        return AURALIS_STATUS_BACKEND_ERROR;
    }
    return AURALIS_STATUS_OK;
}

void drop_scheduler_too_small_for(SessionCore* session, ggml_cgraph* graph) {
    ggml_backend_sched_t sched = session->sched;
    if (sched == nullptr || session->model == nullptr || !keeps_session_schedulers(session->model->primary_backend))
        return;
    const int n_backends = ggml_backend_sched_get_n_backends(sched);
    std::vector<size_t> needed(static_cast<size_t>(n_backends), 0);
    ggml_backend_sched_reset(sched);
    ggml_backend_sched_reserve_size(sched, graph, needed.data());
    for (int i = 0; i < n_backends; ++i) {
        const size_t held = ggml_backend_sched_get_buffer_size(sched, ggml_backend_sched_get_backend(sched, i));
        if (held > 0 && needed[static_cast<size_t>(i)] > held) {
            drop_session_scheduler(session);
            return;
        }
    }
}

auralis_status allocate_graph(SessionCore* session, const std::vector<ggml_backend_t>& backends, int32_t graph_size,
                              ggml_cgraph* graph, const char* op, const char* site) {
    drop_scheduler_too_small_for(session, graph);
    if (auto s = session_scheduler(session, backends, graph_size, op); s) return s;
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
    if (elapsed_us != nullptr) *elapsed_us = ggml_time_us() - start;
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
