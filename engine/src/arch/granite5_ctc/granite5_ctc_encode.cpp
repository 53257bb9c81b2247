/*
 * Carries one encoder pass from packed features to computed logits. A new compute context takes
 * the graph, the scheduler gives its tensors memory, the inputs are uploaded and the graph is
 * computed. The order is fixed: upload skips tensors without a buffer, so filling the inputs
 * before allocation would silently do nothing. The session's features must already be packed for
 * the frames and counts given, and the graph handed back points into the session's compute
 * context.
 */
#include "arch/granite5_ctc/granite5_ctc_encode.h"

#include <vector>

#include "arch/granite5_ctc/granite5_ctc_masks.h"
#include "base/dump.h"
#include "base/log.h"
#include "blocks/granite_conformer/granite_attention_inputs.h"
#include "runtime/compute_pass.h"
#include "runtime/devices.h"

namespace auralis::granite5_ctc {

namespace {

constexpr const char* kLogPrefix = kGranite5CtcLogPrefix;
constexpr size_t kComputeBytes = size_t(16) << 20;
constexpr int32_t kSchedulerNodes = 16384;

auralis_status allocate(Granite5CtcSession& session, const Granite5CtcModel& model, ggml_cgraph* graph) {
    if (auto s = session_scheduler(&session, model.devices.backends, kSchedulerNodes, kLogPrefix); s) return s;
    // Drops the scheduler's assignments from the previous graph; a new graph must not be allocated
    // on top of them.
    ggml_backend_sched_reset(session.sched);
    if (!sched_alloc_logged(session.sched, graph, kLogPrefix, 0, -1)) {
        engine_log(kLogError,
                   "%s: encoder graph allocation failed — out of memory. Split long audio into shorter segments, or "
                   "use a smaller batch.",
                   kLogPrefix);
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    return AURALIS_STATUS_OK;
}

// An input the graph reads; one it does not read (a mask of an encoder
// without blocks) has no buffer and is left alone.
template <class T>
void upload(ggml_tensor* tensor, const std::vector<T>& values) {
    // The byte count comes from the tensor, so the vector must hold at least that many values of
    // the tensor's own type.
    if (tensor != nullptr && tensor->buffer != nullptr)
        ggml_backend_tensor_set(tensor, values.data(), 0, ggml_nbytes(tensor));
}

void upload_inputs(const Granite5CtcSession& session, const Granite5CtcModel& model, const Granite5CtcEncoderGraph& g) {
    const Granite5CtcHparams& hp = model.hparams;
    upload(g.mel_in, session.features);
    upload(g.pos_rows, granite_pos_rows(hp.context_size, hp.max_pos_emb));
    for (const Granite5CtcLevel& level : g.plan.levels) {
        upload(level.pad_mask, granite5_ctc_block_mask(hp.context_size, level.frames, level.counts));
        // The vector is value-initialised, so these are zeros. The null test has to come first,
        // since ggml_nelements reads the tensor.
        if (level.zero_pad != nullptr)
            upload(level.zero_pad, std::vector<float>(size_t(ggml_nelements(level.zero_pad))));
        if (level.frame_mask != nullptr) upload(level.frame_mask, granite5_ctc_frame_mask(level.frames, level.counts));
    }
}

void dump_named(const Granite5CtcEncoderGraph& g) {
    if (!dump_enabled()) return;
    for (const auto& [name, tensor] : g.named) dump_tensor(name.c_str(), tensor, "encoder");
}

}  // namespace

auralis_status granite5_ctc_encode(Granite5CtcSession& session, const Granite5CtcModel& model, int32_t frames,
                                   std::span<const int32_t> counts, Granite5CtcEncoderGraph& graph) {
    if (!new_compute_ctx(&session, kComputeBytes)) {
        engine_log(kLogError,
                   "%s: compute context allocation failed — out of memory. Split long audio into shorter segments, "
                   "or use a smaller batch.",
                   kLogPrefix);
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    graph = granite5_ctc_encoder_graph(session.compute_ctx, model.weights, model.hparams, frames, counts);
    // A collapsed plan also comes back without a graph, so this test must precede usable() for a
    // short clip to be reported as too short and not as a load error.
    if (graph.plan.collapsed) return AURALIS_STATUS_INPUT_TOO_SHORT;
    if (!graph.usable()) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    // upload copies the tensor's full byte size, so a shorter feature buffer would be read past
    // its end.
    if (session.features.size() != size_t(ggml_nelements(graph.mel_in))) {
        engine_log(kLogError, "%s: %zu feature values for an input of %lld", kLogPrefix, session.features.size(),
                   (long long)ggml_nelements(graph.mel_in));
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    if (auto s = allocate(session, model, graph.graph); s) return s;
    upload_inputs(session, model, graph);
    if (auto s = compute_graph(&session, graph.graph, kLogPrefix, "graph_compute", &session.encode_us); s) return s;
    dump_named(graph);
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::granite5_ctc
