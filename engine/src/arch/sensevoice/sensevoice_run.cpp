/*
 * Runs one clip from samples to decoded result, and provides the encoder pass that turns feature
 * rows into log-probabilities. sensevoice_run fills session.features with the filterbank, picks
 * the prefix rows, calls sensevoice_encode and hands session.log_probs to the CTC decoder.
 * sensevoice_encode builds, allocates, uploads, computes and reads back in that order, because
 * graph tensors have no memory to write to before allocation. The steps pass their data through
 * buffers in the session.
 */
#include "arch/sensevoice/sensevoice_run.h"

#include <ggml-backend.h>

#include <cstdio>

#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/sanm/sinusoid_positions.h"
#include "runtime/batch_inputs.h"
#include "runtime/compute_pass.h"
#include "runtime/devices.h"

namespace auralis {

namespace {

constexpr const char* kRunLogPrefix = "sensevoice run";
// 8 << 20 is 8,388,608 bytes, for tensor records and the graph itself; the tensor data is
// allocated by the scheduler.
constexpr size_t kComputeBytes = size_t(8) << 20;
constexpr int32_t kSchedulerGraphSize = 8192;

auralis_status allocate(SenseVoiceSession& session, const SenseVoiceModel& model, ggml_cgraph* graph) {
    if (auto s = session_scheduler(&session, model.devices.backends, kSchedulerGraphSize, kRunLogPrefix); s) return s;
    // The scheduler is kept between runs, so the previous graph's allocation has to be cleared
    // before a new graph can be placed.
    ggml_backend_sched_reset(session.sched);
    if (!sched_alloc_logged(session.sched, graph, kSenseVoiceLogPrefix, 0, -1)) {
        engine_log(kLogError,
                   "%s: encoder graph allocation failed — out of memory. Split long audio into shorter segments "
                   "(see auralis_capabilities.max_audio_ms).",
                   kRunLogPrefix);
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    return AURALIS_STATUS_OK;
}

void upload_inputs(SenseVoiceSession& session, const SenseVoiceGraph& g, const std::vector<float>& features,
                   std::span<const int32_t> lengths, int32_t total, const SenseVoicePrefix& prefix) {
    // The byte count comes from the tensor, not the vector, so features must hold at least d_input
    // × frames × batch floats. For 560 × 100 × 2 that is 448,000 bytes.
    ggml_backend_tensor_set(g.features, features.data(), 0, ggml_nbytes(g.features));
    const int32_t events[2] = {kSenseVoiceEventRow, kSenseVoiceEmotionRow};
    ggml_backend_tensor_set(g.language_index, &prefix.language, 0, sizeof(int32_t));
    ggml_backend_tensor_set(g.event_indices, events, 0, sizeof(events));
    ggml_backend_tensor_set(g.textnorm_index, &prefix.textnorm, 0, sizeof(int32_t));
    const int32_t width = int32_t(g.positions->ne[0]);
    sinusoid_positions(session.positions, width, total);
    ggml_backend_tensor_set(g.positions, session.positions.data(), 0, ggml_nbytes(g.positions));
    // The graph builder creates both masks or neither, so testing one is enough.
    if (g.attn_pad_mask == nullptr) return;
    std::vector<int32_t> rows(lengths.begin(), lengths.end());
    // The prefix rows are real input and must stay unmasked. Lengths 80 and 100 in a batch of 100
    // frames become 84 and 104 out of 104, leaving 20 padded rows in the first clip.
    for (int32_t& length : rows) length += kSenseVoicePrefixFrames;
    upload_additive_mask(g.attn_pad_mask, rows, total, int32_t(rows.size()));
    upload_binary_mask(g.conv_pad_mask, rows, total, int32_t(rows.size()));
}

}  // namespace

// The cast assumes a session created by this architecture; nothing here verifies the type.
bool sensevoice_session_ready(const auralis_session* session) {
    if (session == nullptr || session->model == nullptr) return false;
    const auto* model = static_cast<const SenseVoiceModel*>(session->model);
    return !model->devices.backends.empty() && model->fbank != nullptr;
}

void sensevoice_warn_long_audio(int32_t clip, double seconds) {
    const int32_t window_s = kSenseVoiceTrainedMs / 1000;
    // The longest text, 11 characters, ten digits and a colon, takes 23 bytes with its terminator.
    // For a single run the string stays empty.
    char which[32] = "";
    if (clip >= 0) std::snprintf(which, sizeof(which), " utterance %d:", clip);
    engine_log(kLogWarning,
               "%s:%s audio is %.1f s, beyond the ~%d s window this model was trained on; accuracy may degrade and "
               "memory use grows quadratically. Split long audio into <=%d s segments (e.g. with VAD). See "
               "auralis_capabilities.max_audio_ms.",
               kRunLogPrefix, which, seconds, window_s, window_s);
}

auralis_status sensevoice_encode(SenseVoiceSession& session, const SenseVoiceModel& model,
                                 const std::vector<float>& features, std::span<const int32_t> lengths, int32_t frames,
                                 const SenseVoicePrefix& prefix, const char* op) {
    const int32_t batch = int32_t(lengths.size());
    bool masks = false;
    for (int32_t length : lengths) masks = masks || length != frames;
    if (!new_compute_ctx(&session, kComputeBytes)) {
        engine_log(kLogError,
                   "%s: compute context allocation failed — out of memory. Split long audio into shorter segments "
                   "(see auralis_capabilities.max_audio_ms).",
                   kRunLogPrefix);
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    const SenseVoiceGraph g =
        sensevoice_encoder_graph(session.compute_ctx, model.weights, model.hparams, frames, batch, masks);
    if (!g.usable()) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = allocate(session, model, g.graph); s) return s;
    const int32_t total = frames + kSenseVoicePrefixFrames;
    upload_inputs(session, g, features, lengths, total, prefix);
    dump_tensor("frontend.in", g.features, "frontend.in");
    if (auto s = compute_graph(&session, g.graph, op, "graph compute", &session.encode_us); s) return s;
    // The dumps read tensors whose memory belongs to the scheduler, so they must be written before
    // its next reset.
    sensevoice_dump_stages(g);
    // The vocabulary is the innermost dimension, so a frame's values are consecutive and clip i
    // starts at i × (frames + 4) × vocab_size. With 100 frames and 25,000 tokens, clip 1 starts at
    // 2,600,000.
    session.log_probs.resize(size_t(ggml_nelements(g.log_probs)));
    ggml_backend_tensor_get(g.log_probs, session.log_probs.data(), 0, ggml_nbytes(g.log_probs));
    return AURALIS_STATUS_OK;
}

auralis_status sensevoice_run(auralis_session* base, const float* samples, int32_t n_samples,
                              const auralis_run_params* params) {
    // Bad arguments and an early abort return before reset_result, so neither reaches the step
    // that clears the earlier result.
    if (samples == nullptr || n_samples <= 0 || !sensevoice_session_ready(base)) return AURALIS_STATUS_INVALID_ARGUMENT;
    auto& session = *static_cast<SenseVoiceSession*>(base);
    const auto& model = *static_cast<const SenseVoiceModel*>(base->model);
    if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
    dump_init();
    reset_result(&session);
    // Cleared up front so that a run failing midway does not report stage times from the previous
    // one.
    session.frontend_us = session.encode_us = session.decode_us = 0;
    const SenseVoiceHparams& hp = model.hparams;
    // The 64-bit product avoids overflow for long clips. At 16 kHz, 480,000 samples give 30,000 ms
    // and no warning, while 480,016 give 30,001 ms and one. The run continues either way.
    const int64_t duration_ms = int64_t(n_samples) * 1000 / hp.sample_rate;
    if (duration_ms > kSenseVoiceTrainedMs) sensevoice_warn_long_audio(-1, double(n_samples) / hp.sample_rate);

    const int64_t start = ggml_time_us();
    const int32_t frames = kaldi_fbank(*model.fbank, samples, size_t(n_samples), session.features);
    session.frontend_us = ggml_time_us() - start;
    if (frames < 1) {
        engine_log(kLogError, "sensevoice run: input too short for kaldi fbank (n_samples=%d → T_lfr=0)", n_samples);
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    const SenseVoicePrefix prefix = sensevoice_prefix(hp, params);
    // The single length equals frames, so sensevoice_encode builds no masks.
    const int32_t lengths[1] = {frames};
    if (auto s = sensevoice_encode(session, model, session.features, lengths, frames, prefix, kRunLogPrefix); s)
        return s;
    const char* language = params != nullptr ? params->language : nullptr;
    // The row count includes the four prefix rows, so their picks go through the decoder along
    // with those of the audio frames.
    return sensevoice_ctc_decode(session, model, params, session.log_probs.data(), frames + kSenseVoicePrefixFrames,
                                 hp.vocab_size, language, n_samples);
}

}  // namespace auralis
