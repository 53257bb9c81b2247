/*
 * Runs a single clip from samples to decoded result. The entry point validates its input and the
 * session, then the features, encoder logits and decoding follow in turn, each stopping the run on
 * failure. The session's feature and logit buffers are overwritten by every run, so a session
 * cannot serve two runs at once.
 */
#include "arch/granite5_ctc/granite5_ctc_run.h"

#include <ggml-backend.h>

#include "arch/granite5_ctc/granite5_ctc_decode.h"
#include "arch/granite5_ctc/granite5_ctc_encode.h"
#include "arch/granite5_ctc/granite5_ctc_frontend.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"

namespace auralis::granite5_ctc {

namespace {

void log_frontend_failure(const Granite5CtcHparams& hp, int32_t n_samples) {
    // Keeps the division in the message defined when the sample rate is zero or negative.
    const double rate = hp.sample_rate < 2 ? 1.0 : double(hp.sample_rate);
    engine_log(kLogError,
               "granite5_ctc run: frontend failed on %d samples (%.2f s) — the clip is too short to produce an "
               "encoder frame.",
               n_samples, double(n_samples) / rate);
}

}  // namespace

int64_t granite5_ctc_clip_ms(const Granite5CtcHparams& hp, int32_t n_samples) {
    // Widened before multiplying, because at 16000 Hz the product passes the 32-bit limit after
    // about 134 seconds. The result is rounded down: 24001 samples give 1500 ms.
    return hp.sample_rate < 1 ? 0 : int64_t(n_samples) * 1000 / hp.sample_rate;
}

auralis_status granite5_ctc_run_one(Granite5CtcSession& session, const Granite5CtcModel& model, const float* samples,
                                    int32_t n_samples) {
    const Granite5CtcHparams& hp = model.hparams;
    const int64_t start = ggml_time_us();
    int32_t rows = 0;
    if (auto s =
            granite5_ctc_frontend(*model.frontend, hp, samples, n_samples, session.n_threads, session.features, rows);
        s) {
        log_frontend_failure(hp, n_samples);
        return s;
    }
    session.frontend_us = ggml_time_us() - start;
    Granite5CtcEncoderGraph graph;
    if (auto s = granite5_ctc_encode(session, model, rows, {}, graph); s) return s;
    // Sized in elements but filled in bytes, which agree because the logits are 32-bit floats. The
    // copy brings them from the backend's memory to the host for the decoder.
    session.logits.resize(size_t(ggml_nelements(graph.ctc_logits)));
    ggml_backend_tensor_get(graph.ctc_logits, session.logits.data(), 0, ggml_nbytes(graph.ctc_logits));
    // The frame count is taken from the output tensor, not from rows, because halving blocks make
    // it smaller.
    const int32_t frames = int32_t(graph.ctc_logits->ne[1]);
    return granite5_ctc_decode(session, model, session.logits.data(), frames, hp.output_dim,
                               granite5_ctc_clip_ms(hp, n_samples), -1);
}

auralis_status granite5_ctc_run(auralis_session* base, const float* samples, int32_t n_samples,
                                const auralis_run_params*) {
    // The readiness test also covers a null session and must precede the casts and the use of the
    // front end below.
    if (samples == nullptr || n_samples <= 0 || !granite5_ctc_session_ready(base)) {
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    auto& session = *static_cast<Granite5CtcSession*>(base);
    if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
    dump_init();
    return granite5_ctc_run_one(session, *static_cast<const Granite5CtcModel*>(base->model), samples, n_samples);
}

}  // namespace auralis::granite5_ctc
