/*
 * Runs the encoder for one clip: builds the graph, gives it memory, uploads the inputs, computes,
 * and copies the states out. The session holds the compute context and the scheduler, so the
 * tensors in a GigaamEncoderGraph are usable only until the next gigaam_prepare_graph on that
 * session. The order of the steps is fixed, because inputs can be written only after the scheduler
 * has allocated them.
 */
#include "arch/gigaam/gigaam_encode.h"

#include <ggml-backend.h>

#include <numeric>

#include "base/dump.h"
#include "base/log.h"
#include "runtime/compute_pass.h"
#include "runtime/devices.h"

namespace auralis::gigaam {

namespace {

constexpr size_t kComputeBytes = size_t(4) << 20;
// Equal to the encoder graph's own node capacity, kGraphNodes in gigaam_encoder.cpp; keep the two
// in step when either changes.
constexpr int32_t kSchedulerNodes = 8192;

auralis_status reset_compute_ctx(GigaamSession& session) {
    if (new_compute_ctx(&session, kComputeBytes)) return AURALIS_STATUS_OK;
    engine_log(kLogError, "gigaam: compute context allocation failed — out of memory.");
    return AURALIS_STATUS_OUT_OF_MEMORY;
}

auralis_status sched_alloc(GigaamSession& session, const GigaamModel& model, ggml_cgraph* graph) {
    if (auto s = session_scheduler(&session, model.devices.backends, kSchedulerNodes, kGigaamLogPrefix); s) return s;
    // Drops the allocations of the previous graph, which ggml requires before the scheduler takes
    // a new one.
    ggml_backend_sched_reset(session.sched);
    if (!sched_alloc_logged(session.sched, graph, kGigaamLogPrefix, 0, -1)) {
        engine_log(kLogError, "gigaam: encoder graph allocation failed — out of memory.");
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    return AURALIS_STATUS_OK;
}

}  // namespace

auralis_status gigaam_prepare_graph(GigaamSession& session, const GigaamModel& model, int32_t frames, int32_t batch,
                                    bool unequal, GigaamEncoderGraph& graph) {
    // Cleared before the context is renewed, since it points at a tensor of the previous pass; a
    // failure below then leaves no stale pointer.
    session.last_output = nullptr;
    if (auto s = reset_compute_ctx(session); s) return s;
    graph = gigaam_encoder_graph(session.compute_ctx, model.weights, model.hparams, frames, model.backend_name.c_str(),
                                 batch, unequal);
    if (!graph.usable()) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    // A model without blocks yields a graph that passes usable() but has no encoded tensor, so
    // this needs its own test.
    if (graph.encoded == nullptr || graph.encoded->ne[1] < 1) {
        engine_log(kLogError, "gigaam: rnnt.encoded missing");
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    return sched_alloc(session, model, graph.graph);
}

void gigaam_upload_inputs(const GigaamEncoderGraph& graph, const std::vector<float>& features) {
    // The byte count comes from the tensor, not the vector, so `features` must hold at least T *
    // n_mels * B floats. The masks of an unequal batch are not written here.
    ggml_backend_tensor_set(graph.mel_in, features.data(), 0, ggml_nbytes(graph.mel_in));
    if (graph.positions == nullptr) return;
    std::vector<int32_t> positions(size_t(graph.positions->ne[0]));
    std::iota(positions.begin(), positions.end(), 0);
    ggml_backend_tensor_set(graph.positions, positions.data(), 0, ggml_nbytes(graph.positions));
}

void gigaam_read_states(const GigaamEncoderGraph& graph, std::vector<float>& states) {
    states.resize(size_t(ggml_nelements(graph.encoded)));
    ggml_backend_tensor_get(graph.encoded, states.data(), 0, ggml_nbytes(graph.encoded));
}

auralis_status gigaam_encode(GigaamSession& session, const GigaamModel& model, const std::vector<float>& features,
                             int32_t n_frames, bool dump, std::vector<float>& states, int32_t& frames,
                             int32_t& d_model) {
    GigaamEncoderGraph graph;
    if (auto s = gigaam_prepare_graph(session, model, n_frames, 1, false, graph); s) return s;
    gigaam_upload_inputs(graph, features);
    if (dump) dump_tensor("enc.mel.in", graph.mel_in, "encoder.mel");
    if (auto s = compute_graph(&session, graph.graph, kGigaamLogPrefix, "graph_compute", &session.encode_us); s) {
        return s;
    }
    if (dump) gigaam_dump_stages(graph);
    session.last_output = graph.encoded;
    frames = int32_t(graph.encoded->ne[1]);
    d_model = int32_t(graph.encoded->ne[0]);
    gigaam_read_states(graph, states);
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::gigaam
