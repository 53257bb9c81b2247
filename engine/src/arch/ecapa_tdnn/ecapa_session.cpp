/*
 * Scores one clip against the labels. The entry point checks its arguments, then the run computes
 * log-mel features, reorders them by frame, and gathers the first layer's windows and the
 * reflection indices on the host. The compute step builds a graph for that frame count, allocates
 * it, uploads the inputs and executes it, after which the logits are read back. The session keeps
 * its vectors and scheduler between clips for reuse, but their contents are replaced on each run.
 */
#include "arch/ecapa_tdnn/ecapa_session.h"

#include <new>

#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "runtime/compute_pass.h"
#include "runtime/devices.h"
#include "runtime/status_texts.h"

namespace auralis::ecapa_tdnn {

namespace {

constexpr const char* kRunPrefix = "ecapa_tdnn run";

// Entry i names the tensor in EcapaGraph::named[i], so both must keep the same order. The last two
// entries are dumped as classifier tensors.
const char* const kNamedDumps[] = {
    "enc.blk.0.out", "enc.blk.1.tdnn1.out", "enc.blk.1.res2.out", "enc.blk.1.se.out",    "enc.blk.1.out",
    "enc.blk.2.out", "enc.blk.3.out",       "enc.mfa.out",        "enc.asp.attn_logits", "enc.asp.out",
    "enc.emb",       "cls.hidden",          "cls.logits_raw"};

// Mirrors an index around the edge frame without repeating that frame: with 10 frames, -2 becomes
// 2 and 11 becomes 2 * 9 - 11 = 7. It reflects once, so the result is in range only while the
// padding is smaller than the frame count, which ecapa_tdnn_run checks first.
int32_t reflect(int32_t u, int32_t frames) {
    if (u < 0) return -u;
    if (u >= frames) return 2 * (frames - 1) - u;
    return u;
}

auralis_status compute(Session& s, const Model& model, EcapaGraph& g, int32_t threads) {
    if (!new_compute_ctx(&s, kComputeContextBytes)) {
        engine_log(kLogError, "%s: compute context allocation failed", kRunPrefix);
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    const int32_t frames = int32_t(s.mel.size() / size_t(model.hparams.num_mels));
    ecapa_tdnn_build_graph(&g, s.compute_ctx, model, frames);
    // The scheduler is created on the first run and kept; later runs only reset it.
    if (s.sched == nullptr &&
        session_scheduler(&s, model.devices.backends, kGraphNodes, kRunPrefix) != AURALIS_STATUS_OK) {
        engine_log(kLogError, "%s: scheduler allocation failed", kRunPrefix);
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    default_thread_count(s.sched, threads);
    // Drops the previous graph's allocation, which must happen before the new graph is allocated.
    ggml_backend_sched_reset(s.sched);
    if (!sched_alloc_logged(s.sched, g.graph, kArchName, 0, frames)) {
        engine_log(kLogError, "%s: graph allocation failed", kRunPrefix);
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    // Input tensors have no memory until the scheduler has allocated the graph, so uploads can
    // start only here.
    ggml_backend_tensor_set(g.mel_im2col, s.mel_im2col.data(), 0, ggml_nbytes(g.mel_im2col));
    for (int b = 0; b < 3; ++b) {
        ggml_backend_tensor_set(g.reflect_idx[b], s.reflect_idx[b].data(), 0, ggml_nbytes(g.reflect_idx[b]));
    }
    const int32_t ids[kRes2Scale] = {0, 1, 2, 3, 4, 5, 6, 7};
    ggml_backend_tensor_set(g.chunk_ids, ids, 0, sizeof ids);
    const int64_t start = ggml_time_us();
    const ggml_status status = ggml_backend_sched_graph_compute(s.sched, g.graph);
    if (status != GGML_STATUS_SUCCESS) {
        engine_log(kLogError, "%s: graph compute failed (%d)", kRunPrefix, int(status));
        return AURALIS_STATUS_BACKEND_ERROR;
    }
    s.encode_us = ggml_time_us() - start;
    return AURALIS_STATUS_OK;
}

}  // namespace

auralis_langid_session* ecapa_tdnn_create_session() { return new (std::nothrow) Session(); }

// With kernel 5 and dilation 1, f is 2 and row 0 gathers frames 2, 1, 0, 1, 2. Tap j starts at j *
// num_mels, the same layout as the rows of the im2col weight, and the rounded-up tail stays zero.
void ecapa_tdnn_mel_im2col(const EcapaHparams* hparams, const float* mel_t, int32_t frames, std::vector<float>* out) {
    const EcapaHparams& h = *hparams;
    const int32_t k = h.kernel_sizes[0], d = h.dilations[0], f = d * (k - 1) / 2, row = h.im2col_row();
    const size_t mels = size_t(h.num_mels);
    out->assign(size_t(frames) * size_t(row), 0.0f);
    for (int32_t t = 0; t < frames; ++t) {
        for (int32_t j = 0; j < k; ++j) {
            const int32_t u = reflect(t + d * j - f, frames);
            std::copy_n(mel_t + size_t(u) * mels, mels, out->data() + size_t(t) * size_t(row) + size_t(j) * mels);
        }
    }
}

// With 5 frames and pad 2 the list is 2, 1, 0, 1, 2, 3, 4, 3, 2, that is frames + 2 * pad entries.
// The pad must be smaller than the frame count, or the indices leave the valid range.
void reflect_pad_indices(int32_t frames, int32_t pad, std::vector<int32_t>* out) {
    out->clear();
    for (int32_t i = pad; i >= 1; --i) out->push_back(i);
    for (int32_t i = 0; i < frames; ++i) out->push_back(i);
    for (int32_t i = frames - 2; i >= frames - 1 - pad; --i) out->push_back(i);
}

auralis_status ecapa_tdnn_run(Session* session, const Model& model, const float* pcm, int32_t n_samples,
                              EcapaGraph* out) {
    Session& s = *session;
    const EcapaHparams& h = model.hparams;
    dump_init();
    // A session thread count of zero or less means the CPU budget, capped by kDefaultThreadCap.
    const int32_t threads = s.n_threads > 0 ? s.n_threads : cpu_thread_budget(kDefaultThreadCap);
    const int64_t start = ggml_time_us();
    int32_t mels = 0, frames = 0;
    if (auto st = model.frontend->compute(pcm, size_t(n_samples), s.mel, mels, frames, threads, 0); st) {
        engine_log(kLogError, "%s: MelFrontend::compute failed (%s) for a clip of %d samples", kRunPrefix,
                   status_text(st), n_samples);
        return st;
    }
    // The front end returns one row per mel band; the window gathering copies whole frames with
    // copy_n, so the values of a frame must lie side by side.
    s.mel_t.resize(s.mel.size());
    for (int32_t m = 0; m < mels; ++m) {
        for (int32_t t = 0; t < frames; ++t)
            s.mel_t[size_t(t) * size_t(mels) + size_t(m)] = s.mel[size_t(m) * size_t(frames) + size_t(t)];
    }
    s.frontend_us = ggml_time_us() - start;
    if (session_check_abort(&s)) return AURALIS_STATUS_ABORTED;
    if (dump_enabled()) {
        const int64_t dims[2] = {frames, mels};
        dump_host_f32("fe.mel", s.mel_t.data(), int64_t(s.mel_t.size()), dims, 2, "frontend");
    }
    for (int stage = 0; stage < 4; ++stage) {
        // Padding by p reads frame p, so p + 1 frames are the minimum: kernel 3 with dilation 4
        // pads by 4 and needs 5 frames. Checked before any index is built.
        if (h.padding(stage) >= frames) {
            engine_log(kLogError, "%s run: T=%d is too short for reflect padding %d", kArchName, frames,
                       h.padding(stage));
            return AURALIS_STATUS_INPUT_TOO_SHORT;
        }
    }
    ecapa_tdnn_mel_im2col(&h, s.mel_t.data(), frames, &s.mel_im2col);
    // Stage 0 gets its reflection from the gathered windows, so the index lists belong to stages 1
    // to 3, shifted by one from b.
    for (int b = 0; b < 3; ++b) reflect_pad_indices(frames, h.padding(b + 1), &s.reflect_idx[b]);
    return compute(s, model, *out, threads);
}

auralis_status ecapa_tdnn_identify(auralis_langid_session* base, const float* pcm, int32_t n_samples,
                                   std::vector<float>* scores) {
    if (base == nullptr || base->model == nullptr || base->model->ops != &ecapa_tdnn_ops || pcm == nullptr ||
        scores == nullptr || n_samples <= 0) {
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    auto& s = *static_cast<Session*>(base);
    const auto& model = *static_cast<const Model*>(s.model);
    if (session_check_abort(&s)) return AURALIS_STATUS_ABORTED;
    EcapaGraph g;
    if (auto status = ecapa_tdnn_run(&s, model, pcm, n_samples, &g); status) return status;
    // Touched only after the run has succeeded. One float per label is read, matching the width to
    // which cls.out was bound.
    scores->assign(size_t(model.hparams.n_labels), 0.0f);
    ggml_backend_tensor_get(g.logits, scores->data(), 0, scores->size() * sizeof(float));
    if (dump_enabled()) {
        for (size_t i = 0; i < std::size(kNamedDumps); ++i) {
            if (g.named[i] == nullptr) continue;
            // True for the last two of the 13 names, indices 11 and 12.
            const bool classifier = i + 2 >= std::size(kNamedDumps);
            dump_tensor(kNamedDumps[i], g.named[i], classifier ? "classifier" : "encoder");
        }
    }
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::ecapa_tdnn
