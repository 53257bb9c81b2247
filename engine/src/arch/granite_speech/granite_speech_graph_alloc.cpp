/*
 * Readies one graph for computing on the session's scheduler: the scheduler is obtained first,
 * cleared of the graph before, then asked to place this one.
 */
#include "arch/granite_speech/granite_speech_graph_alloc.h"

#include <ggml-backend.h>

#include "base/log.h"
#include "runtime/compute_pass.h"
#include "runtime/devices.h"

namespace auralis::granite {

namespace {

// Room for the encoder's blocks, the largest of the run's graphs.
constexpr int32_t kAllocSchedulerNodes = 32768;

}  // namespace

auralis_status allocate_graph_on_session(GraniteSession& session, const GraniteModel& model, ggml_cgraph* graph,
                                         const char* op, const char* what) {
    if (auto s = session_scheduler(&session, model.devices.backends, kAllocSchedulerNodes, op); s) return s;
    // A scheduler kept from graph to graph still holds the last allocation, so it must be reset
    // before the next; results of the earlier graph have to be read out by then.
    ggml_backend_sched_reset(session.sched);
    if (!sched_alloc_logged(session.sched, graph, kLogPrefix, 0, -1)) {
        engine_log(kLogError, "%s: %s graph allocation failed — out of memory.", op, what);
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::granite
