/*
 * Takes a clip's mel chunks through the convolution graph in groups and writes the rows for chunk
 * k at k's own offset in the output, so chunk order survives the grouping. subsample_all sizes the
 * output, then hands subsample_groups the part divisible by 512 and, if chunks are left, a second
 * call with a graph of exactly the leftover size. A graph is built and allocated once per call and
 * recomputed for each group with new input.
 */
#include "arch/qwen3_asr/qwen3_asr_subsample.h"

#include "arch/qwen3_asr/qwen3_asr_encoder.h"
#include "base/log.h"
#include "base/threads.h"
#include "runtime/devices.h"

namespace auralis::qwen3_asr {

namespace {

constexpr int32_t kChunksPerGraph = 512;

// Runs the groups of `group` chunks from chunk `first` up to `end` through
// one graph built for that group size.
auralis_status subsample_groups(QwenAsrSession& session, const QwenAsrModel& model, const std::vector<float>& chunks,
                                int32_t group, int32_t first, int32_t end, std::vector<float>& out) {
    const Hparams& hp = model.hparams;
    const SubsampleGraph g = subsample_graph(session.compute_ctx, model.weights, hp, group);
    if (g.graph == nullptr || g.out == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    // The session's scheduler is shared between graphs, so the allocation of the previous one is
    // dropped before this one is placed.
    ggml_backend_sched_reset(session.sched);
    if (!sched_alloc_logged(session.sched, g.graph, kLogPrefix, kSubsampleSite, -1)) {
        engine_log(kLogError, "qwen3_asr run: subsample graph allocation failed — out of memory.");
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    default_thread_count(session.sched, session.n_threads);
    const size_t chunk_floats = size_t(hp.encoder.num_mel_bins) * size_t(2 * hp.encoder.n_window);
    const size_t out_floats = size_t(conv_out_len(2 * hp.encoder.n_window)) * size_t(hp.encoder.d_model);
    // The range must be a multiple of group: each upload fills the whole input tensor, so a short
    // last group would read past the end of chunks.
    for (int32_t k = first; k < end; k += group) {
        ggml_backend_tensor_set(g.mel_in, chunks.data() + size_t(k) * chunk_floats, 0, ggml_nbytes(g.mel_in));
        const ggml_status status = ggml_backend_sched_graph_compute(session.sched, g.graph);
        if (status != GGML_STATUS_SUCCESS) {
            engine_log(kLogError, "qwen3_asr run: subsample graph compute failed (%d)", int(status));
            return AURALIS_STATUS_BACKEND_ERROR;
        }
        ggml_backend_tensor_get(g.out, out.data() + size_t(k) * out_floats, 0, ggml_nbytes(g.out));
    }
    return AURALIS_STATUS_OK;
}

}  // namespace

auralis_status subsample_all(QwenAsrSession& session, const QwenAsrModel& model, const std::vector<float>& chunks,
                             int32_t n_chunks, std::vector<float>& out) {
    const Hparams& hp = model.hparams;
    out.assign(size_t(n_chunks) * size_t(conv_out_len(2 * hp.encoder.n_window)) * size_t(hp.encoder.d_model), 0.0f);
    // 1100 chunks give whole = 1024, two computations of one graph, then a graph for the last 76.
    // Below 512 chunks whole is 0 and one exact graph does it all.
    const int32_t whole = n_chunks - n_chunks % kChunksPerGraph;
    if (whole > 0) {
        if (auto s = subsample_groups(session, model, chunks, kChunksPerGraph, 0, whole, out); s) return s;
    }
    if (whole < n_chunks) return subsample_groups(session, model, chunks, n_chunks - whole, whole, n_chunks, out);
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::qwen3_asr
