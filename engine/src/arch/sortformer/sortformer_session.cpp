/*
 * Runs speaker diarization on one clip of PCM: the model's front end makes mel features, the
 * streaming network turns them into speaker probabilities, and these are copied to the caller with
 * their frame length. sortformer_diarize checks the arguments and computes the features into the
 * session, where diarize_frames picks them up. Features, stream state and scheduler belong to the
 * session, so one session serves one call at a time. An optional whole-clip forward runs in
 * between for the dumps and does not affect the result.
 */
#include "arch/sortformer/sortformer_session.h"

#include <cstdlib>
#include <new>

#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/sortformer/sortformer_step_graph.h"
#include "blocks/sortformer/sortformer_stream.h"
#include "runtime/compute_pass.h"
#include "runtime/run_path.h"

namespace auralis {

namespace {

// Gives null unless the session is attached to a model of this architecture, so callers can cast
// the session once this succeeds.
const SortformerModel* attached_model(const auralis_diarize_session* session) {
    if (session == nullptr || session->model == nullptr || session->model->ops != &sortformer_ops) return nullptr;
    return static_cast<const SortformerModel*>(session->model);
}

auralis_status diarize_frames(SortformerSession& s, const SortformerModel& model, int32_t preset, int32_t n_mels,
                              int32_t n_frames, double frame_ms, DiarizeOutput& out) {
    const SortformerNet& net = model.net;
    const SortformerStreamConfig config = sortformer_stream_config(net.hparams, preset);
    if (auto status = session_scheduler(&s, model.devices.backends, kSortformerGraphNodes, "sortformer diarize");
        status) {
        return status;
    }
    const int64_t start = ggml_time_us();
    if (auto status = sortformer_stream_infer(&s.stream, net.hparams, net.encoder_hparams, net.encoder, net.head,
                                              model.backend_name.c_str(), s.sched, s.n_threads, config,
                                              s.features.data(), n_mels, n_frames, &s);
        status) {
        return status;
    }
    s.encode_us = ggml_time_us() - start;
    const int32_t speakers = net.hparams.max_speakers, f = net.encoder_hparams.subsampling_factor;
    // Rounds up so that a partial last group still counts, then caps at what the stream produced.
    // With a factor of 8, 1001 mel frames give (1001 + 7) / 8 = 126 output frames.
    const int32_t n = std::min((n_frames + f - 1) / f, s.stream.out_frames);
    const size_t values = size_t(n) * size_t(speakers);
    if (dump_enabled()) {
        const int64_t dims[2] = {n, speakers};
        dump_host_f32("diar.probs", s.stream.out_preds.data(), int64_t(values), dims, 2, "diarize");
    }
    // Predictions are stored frame by frame with one value per speaker, so cutting the prefix
    // drops whole frames. `out` is written only after inference has succeeded.
    out.probs.assign(s.stream.out_preds.begin(), s.stream.out_preds.begin() + std::ptrdiff_t(values));
    out.n_frames = n;
    out.n_speakers = speakers;
    out.frame_ms = frame_ms;
    return AURALIS_STATUS_OK;
}

}  // namespace

SortformerSession::~SortformerSession() { sortformer_stream_state_free(&stream); }

int32_t sortformer_max_speakers(const auralis_model* model) {
    if (model == nullptr || model->ops != &sortformer_ops) return 0;
    return static_cast<const SortformerModel*>(model)->net.hparams.max_speakers;
}

// Returns null when memory runs out.
auralis_diarize_session* sortformer_create_session() { return new (std::nothrow) SortformerSession(); }

auralis_status sortformer_check_params(const DiarizeParams* params) {
    if (params == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    // The extension is optional; without one, sortformer_diarize uses the model's own preset.
    if (params->extension == nullptr) return AURALIS_STATUS_OK;
    // Tag and size are checked before the cast, since latency_preset can be read only from a
    // struct of the right kind.
    if (auto s = check_struct_ext(params->extension, AURALIS_TAG_SFDR, sizeof(SortformerDiarizeExt)); s) return s;
    const auto* ext = static_cast<const SortformerDiarizeExt*>(params->extension);
    return ext->latency_preset <= uint32_t(kSortformerPresetLowLatency) ? AURALIS_STATUS_OK
                                                                        : AURALIS_STATUS_INVALID_ARGUMENT;
}

auralis_status sortformer_diarize(auralis_diarize_session* base, const float* pcm, int32_t n_samples,
                                  const DiarizeParams* params, DiarizeOutput* out) {
    const SortformerModel* model = attached_model(base);
    if (model == nullptr || pcm == nullptr || n_samples <= 0 || params == nullptr || out == nullptr) {
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    auto& s = *static_cast<SortformerSession*>(base);
    if (session_check_abort(&s)) return AURALIS_STATUS_ABORTED;
    // Relies on sortformer_check_params having accepted these parameters, as the extension is not
    // checked again here.
    const auto* ext = static_cast<const SortformerDiarizeExt*>(params->extension);
    const int32_t preset = ext != nullptr ? int32_t(ext->latency_preset) : kSortformerPresetModel;
    dump_init();
    if (model->frontend == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    int32_t n_mels = 0, n_frames = 0;
    const int64_t start = ggml_time_us();
    if (auto status = model->frontend->compute(pcm, size_t(n_samples), s.features, n_mels, n_frames, s.n_threads, 0);
        status) {
        return status;
    }
    s.frontend_us = ggml_time_us() - start;
    const SortformerHparams& h = model->net.hparams;
    // Milliseconds covered by one output frame: a hop of 1280 samples at 16000 Hz gives 80.0.
    const double frame_ms = double(h.frame_hop) * 1000.0 / double(h.sample_rate);
    // Needs both dumping and the environment variable, whose value does not matter. If this extra
    // pass fails, the whole call fails.
    if (dump_enabled() && std::getenv("AURALIS_SORTFORMER_OFFLINE_DUMP") != nullptr) {
        if (auto status = sortformer_forward_offline(&s, *model, n_mels, n_frames); status) return status;
    }
    return diarize_frames(s, *model, preset, n_mels, n_frames, frame_ms, *out);
}

}  // namespace auralis
