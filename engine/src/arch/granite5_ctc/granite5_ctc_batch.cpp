/*
 * Runs several clips as one batch, or one at a time when that fails. The front ends fill one
 * feature list per clip in parallel, the lists are padded into the session's feature buffer, one
 * encoder pass gives logits for all, and each clip is decoded from its own stretch of them.
 * Buffers, timings and batch results live in the session, so it carries one batch at a time. Only
 * a failure before decoding leads to the fallback; once the batch is encoded, the status from
 * decoding is returned as it is.
 */
#include "arch/granite5_ctc/granite5_ctc_batch.h"

#include <ggml-backend.h>

#include <algorithm>
#include <vector>

#include "arch/granite5_ctc/granite5_ctc_decode.h"
#include "arch/granite5_ctc/granite5_ctc_encode.h"
#include "arch/granite5_ctc/granite5_ctc_frontend.h"
#include "arch/granite5_ctc/granite5_ctc_run.h"
#include "base/dump.h"
#include "base/threads.h"
#include "runtime/batch_inputs.h"
#include "runtime/batch_runners.h"

namespace auralis::granite5_ctc {

namespace {

struct BatchFeatures {
    std::vector<std::vector<float>> rows;  // per clip: T_i rows of input_dim values
    std::vector<int32_t> lengths;          // T_i
    int64_t frontend_us = 0;
};

// Every clip's features, the session's threads shared among the workers;
// false when a clip is missing or gives no row.
bool prepare(const Granite5CtcSession& session, const Granite5CtcModel& model, const float* const* clips,
             const int32_t* counts, int32_t n_clips, BatchFeatures& f) {
    // Workers never outnumber clips, and each gets an equal share of the threads: 8 threads and 3
    // clips give 3 workers with 2 threads each, 2 threads and 5 clips give 2 workers with 1.
    const int32_t threads = session.n_threads > 0 ? session.n_threads : cpu_thread_budget(kDefaultThreadCap);
    const int32_t workers = std::max(1, std::min(threads, n_clips));
    const int32_t per_worker = std::max(1, threads / workers);
    // Both lists get their full size before the workers start, so each worker writes only its own
    // slot i and nothing is reallocated under the others.
    f.rows.assign(size_t(n_clips), {});
    f.lengths.assign(size_t(n_clips), 0);
    const int64_t start = ggml_time_us();
    const bool all = parallel_run(n_clips, workers, [&](int32_t i) {
        if (clips[i] == nullptr || counts[i] <= 0) return false;
        int32_t rows = 0;
        const auralis_status s = granite5_ctc_frontend(*model.frontend, model.hparams, clips[i], counts[i], per_worker,
                                                       f.rows[size_t(i)], rows);
        f.lengths[size_t(i)] = rows;
        return s == AURALIS_STATUS_OK && rows > 0;
    });
    f.frontend_us = ggml_time_us() - start;
    return all;
}

// The whole batch through one encoder graph; an encoding failure leaves no
// batch result and is returned.
auralis_status encode_batch(Granite5CtcSession& session, const Granite5CtcModel& model, const BatchFeatures& f,
                            const int32_t* counts, auralis_status& batch_status) {
    const Granite5CtcHparams& hp = model.hparams;
    const int32_t n_clips = int32_t(f.lengths.size());
    const int32_t longest = *std::max_element(f.lengths.begin(), f.lengths.end());
    // Each clip's rows as one span of T_i × input_dim values, zero-padded to T × input_dim.
    std::vector<int32_t> spans;
    for (int32_t rows : f.lengths) spans.push_back(rows * hp.input_dim);
    pack_batch_features(session.features, f.rows, spans, 1, longest * hp.input_dim);
    Granite5CtcEncoderGraph graph;
    if (auto s = granite5_ctc_encode(session, model, longest, f.lengths, graph); s) return s;
    // The logits tensor belongs to the graph, so its values are copied to host memory, where the
    // decoders can walk them clip by clip.
    session.logits.resize(size_t(ggml_nelements(graph.ctc_logits)));
    ggml_backend_tensor_get(graph.ctc_logits, session.logits.data(), 0, ggml_nbytes(graph.ctc_logits));
    const int32_t frames = int32_t(graph.ctc_logits->ne[1]), classes = hp.output_dim;
    const std::vector<int32_t> kept = graph.plan.final_counts;
    batch_status = run_batch_strided(&session, n_clips, session.logits.data(), int64_t(frames) * classes,
                                     session.encode_us, f.frontend_us, [&](int32_t i, const float* logits) {
                                         // Leaves out the padding frames: a clip of 101 rows
                                         // beside one of 200, after two halvings, decodes 25 of
                                         // the 50 frames.
                                         const int32_t own = std::min(frames, kept[size_t(i)]);
                                         return granite5_ctc_decode(session, model, logits, own, classes,
                                                                    granite5_ctc_clip_ms(hp, counts[i]), i);
                                     });
    return AURALIS_STATUS_OK;
}

}  // namespace

auralis_status granite5_ctc_run_batch(auralis_session* base, const float* const* clips, const int32_t* counts,
                                      int32_t n_clips, const auralis_run_params* params) {
    if (clips == nullptr || counts == nullptr || n_clips <= 0 || !granite5_ctc_session_ready(base)) {
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    // The ready check above must come before these casts, which assume the Granite 5 CTC types and
    // dereference base->model.
    auto& session = *static_cast<Granite5CtcSession*>(base);
    const auto& model = *static_cast<const Granite5CtcModel*>(base->model);
    dump_init();
    session.batch_results.clear();
    BatchFeatures features;
    if (prepare(session, model, clips, counts, n_clips, features)) {
        session.frontend_us = features.frontend_us;
        auralis_status batch_status = AURALIS_STATUS_OK;
        if (encode_batch(session, model, features, counts, batch_status) == AURALIS_STATUS_OK) return batch_status;
        session.batch_results.clear();
    }
    // Reached when a clip has no features or the encoder pass failed. Each clip starts again from
    // its samples, so nothing of the batch attempt is needed.
    return run_batch_list(&session, clips, counts, n_clips, [&](const float* samples, int32_t n_samples) {
        return granite5_ctc_run(&session, samples, n_samples, params);
    });
}

}  // namespace auralis::granite5_ctc
