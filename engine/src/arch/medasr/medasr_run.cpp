/*
 * Runs one clip from samples to text: the front end fills session.features, the encoder graph
 * turns them into CTC logits, and these are copied to the host and handed to the greedy decoder.
 * The session carries the state between the steps: its features, compute context, scheduler,
 * logits and timings. Within an encode the order is fixed, because graph tensors can be written
 * only after the scheduler has given them memory, and read only after the compute. The encode step
 * takes a list of clip lengths, so a single run is a batch of one whose length equals the frame
 * count.
 */
#include "arch/medasr/medasr_run.h"

#include <ggml-backend.h>

#include <cstdio>
#include <numeric>
#include <string>

#include "arch/medasr/medasr_decode.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "runtime/batch_inputs.h"
#include "runtime/compute_pass.h"
#include "runtime/devices.h"
#include "runtime/status_texts.h"

namespace auralis::medasr {

namespace {

constexpr const char* kRunLogPrefix = "medasr run";
constexpr int32_t kSchedulerGraphSize = 8192;

// Returns the status it logs, so a caller can report and leave in one return statement.
auralis_status out_of_memory(const char* what) {
    engine_log(kLogError,
               "%s: %s — out of memory. Split long audio into shorter segments (see "
               "auralis_capabilities.max_audio_ms).",
               kRunLogPrefix, what);
    return AURALIS_STATUS_OUT_OF_MEMORY;
}

// Gives the graph's tensors their backend memory. The scheduler is obtained first, and the reset
// then drops the assignments of the graph it served before; without it the new graph would be
// allocated on top of stale state.
auralis_status allocate(MedAsrSession& session, const MedAsrModel& model, ggml_cgraph* graph) {
    if (auto s = session_scheduler(&session, model.devices.backends, kSchedulerGraphSize, kRunLogPrefix); s) return s;
    ggml_backend_sched_reset(session.sched);
    if (!sched_alloc_logged(session.sched, graph, kMedAsrLogPrefix, 0, -1)) {
        return out_of_memory("encoder graph allocation failed");
    }
    return AURALIS_STATUS_OK;
}

// Writes every input the graph reads, and so must run between allocation and compute. The tensors'
// own sizes decide how many bytes are read from the host buffers, which is why medasr_encode first
// checks that session.features has exactly the expected length.
void upload_inputs(const MedAsrSession& session, const MedAsrModel& model, const MedAsrEncoderGraph& g,
                   std::span<const int32_t> lengths) {
    const MedAsrHparams& hp = model.hparams;
    ggml_backend_tensor_set(g.mel, session.features.data(), 0, ggml_nbytes(g.mel));
    // The encoder length is taken from the graph itself, so positions and masks agree with the
    // shape it was built for. For 4 encoder frames the positions are 0, 1, 2, 3.
    const int32_t encoded = int32_t(g.positions->ne[0]);
    std::vector<int32_t> positions(static_cast<size_t>(encoded));
    std::iota(positions.begin(), positions.end(), 0);
    ggml_backend_tensor_set(g.positions, positions.data(), 0, ggml_nbytes(g.positions));
    const size_t width = size_t(hp.hidden);
    // The model keeps the folded batch-norm values of all blocks in one flat array, `hidden`
    // floats per block. With hidden = 512, block 2 starts at float 1024.
    for (size_t i = 0; i < g.batch_norm_scale.size(); ++i) {
        ggml_backend_tensor_set(g.batch_norm_scale[i], model.batch_norm_scale.data() + i * width, 0,
                                width * sizeof(float));
        ggml_backend_tensor_set(g.batch_norm_shift[i], model.batch_norm_shift.data() + i * width, 0,
                                width * sizeof(float));
    }
    // The attention mask stands for both masks here: when it is null, the graph was built without
    // padding and there is nothing more to upload.
    if (g.attn_pad_mask == nullptr) return;
    std::vector<int32_t> valid;
    // Lengths arrive in mel frames but the masks cover encoder frames, so each length goes through
    // the same subsampling arithmetic as the audio.
    for (int32_t length : lengths) valid.push_back(medasr_encoder_frames(hp, length));
    upload_additive_mask(g.attn_pad_mask, valid, encoded, int32_t(valid.size()));
    upload_binary_mask(g.conv_pad_mask, valid, encoded, int32_t(valid.size()));
}

}  // namespace

// Reads the whole batch into session.enc_out with one transfer, then slices it. Clip c starts at c
// * frames * width: with 50 frames of width 512, clip 2 starts at float 51200. Padded frames of
// shorter clips are included in their slice.
void medasr_dump_encoder_output(MedAsrSession& session, const MedAsrEncoderGraph& g, bool per_clip) {
    if (!dump_enabled()) return;
    const int64_t width = g.out_norm->ne[0], frames = g.out_norm->ne[1], clips = g.out_norm->ne[2];
    session.enc_out.resize(size_t(ggml_nelements(g.out_norm)));
    ggml_backend_tensor_get(g.out_norm, session.enc_out.data(), 0, ggml_nbytes(g.out_norm));
    const int64_t dims[2] = {frames, width};
    if (!per_clip) {
        dump_host_f32("dec.enc_out", session.enc_out.data(), frames * width, dims, 2, "decoder.enc_out");
        return;
    }
    for (int64_t c = 0; c < clips; ++c) {
        const std::string name = "dec.enc_out.b" + std::to_string(c);
        dump_host_f32(name.c_str(), session.enc_out.data() + c * frames * width, frames * width, dims, 2,
                      "decoder.enc_out");
    }
}

bool medasr_session_ready(const auralis_session* session) {
    if (session == nullptr || session->model == nullptr) return false;
    const auto* model = static_cast<const MedAsrModel*>(session->model);
    return !model->devices.backends.empty() && model->frontend != nullptr;
}

// Transposes the front end's output, which holds all frames of band 0, then all of band 1, into
// rows of one frame each. With 2 mels and 3 frames, band 1 of frame 0 moves from index 1 * 3 + 0 =
// 3 to index 0 * 2 + 1 = 1. On failure `features` keeps its earlier content, so callers must check
// the status first.
auralis_status medasr_features(const MedAsrModel& model, const float* samples, int32_t n_samples, int32_t threads,
                               std::vector<float>& features, int32_t& frames) {
    std::vector<float> band_major;
    int32_t mels = 0;
    frames = 0;
    if (auto s = model.frontend->compute(samples, size_t(n_samples), band_major, mels, frames, threads, 0); s) {
        return s;
    }
    features.resize(band_major.size());
    for (int32_t m = 0; m < mels; ++m) {
        for (int32_t t = 0; t < frames; ++t) {
            features[size_t(t) * size_t(mels) + size_t(m)] = band_major[size_t(m) * size_t(frames) + size_t(t)];
        }
    }
    return AURALIS_STATUS_OK;
}

// The warning does not stop the run. A length equal to max_pos_emb is still in range. The seconds
// come from encoder frames: at 40 ms per frame, 1500 frames are reported as 60.0 s.
void medasr_warn_rotary_range(const MedAsrHparams& hp, int32_t clip, int32_t encoded) {
    if (hp.max_pos_emb < 1 || encoded <= hp.max_pos_emb) return;
    const double seconds = double(encoded) * double(medasr_ms_per_frame(hp)) / 1000.0;
    char which[32] = "";
    if (clip >= 0) std::snprintf(which, sizeof(which), " utterance %d:", clip);
    engine_log(kLogWarning,
               "%s:%s audio is %.1f s (%d encoder frames), beyond the %d-frame RoPE range this model was trained "
               "on; transcription may be degraded past this point. See auralis_capabilities.max_audio_ms.",
               kRunLogPrefix, which, seconds, encoded, hp.max_pos_emb);
}

auralis_status medasr_encode(MedAsrSession& session, const MedAsrModel& model, int32_t frames,
                             std::span<const int32_t> lengths, const char* op, MedAsrEncoderGraph& graph) {
    const int32_t batch = int32_t(lengths.size());
    // The features must fill the padded rectangle exactly, num_mels * frames * batch values. With
    // 128 mels, 300 frames and 2 clips that is 76800, even if one clip has fewer frames of its
    // own.
    const size_t rows = size_t(model.hparams.num_mels) * size_t(frames) * size_t(batch);
    if (batch < 1 || session.features.size() != rows) return AURALIS_STATUS_INVALID_ARGUMENT;
    bool padded = false;
    // One shorter clip is enough: lengths {300, 240} with frames = 300 need masks, {300, 300} do
    // not.
    for (int32_t length : lengths) padded = padded || length < frames;
    if (!new_compute_ctx(&session, kComputeContextBytes)) return out_of_memory("compute context allocation failed");
    // The new context ends the life of the previous graph's tensors, so the pointer to the old
    // output is dropped before anything can read it.
    session.last_output = nullptr;
    graph = medasr_encoder_graph(session.compute_ctx, model.weights, model.hparams, frames, model.backend_name.c_str(),
                                 batch, padded);
    if (!graph.usable()) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = allocate(session, model, graph.graph); s) return s;
    upload_inputs(session, model, graph, lengths);
    return compute_graph(&session, graph.graph, op, "graph_compute", &session.encode_us);
}

// The shape is checked before the copy because the decoder walks the buffer in steps of
// vocab_size. The resize counts all elements, so a batch's logits arrive together.
bool medasr_fetch_logits(MedAsrSession& session, const MedAsrModel& model, const MedAsrEncoderGraph& graph) {
    const ggml_tensor* raw = graph.logits_raw;
    if (raw->ne[0] != model.hparams.vocab_size || raw->ne[1] < 1) return false;
    session.logits.resize(size_t(ggml_nelements(raw)));
    ggml_backend_tensor_get(raw, session.logits.data(), 0, ggml_nbytes(raw));
    return true;
}

auralis_status medasr_run(auralis_session* base, const float* samples, int32_t n_samples,
                          const auralis_run_params* /*params*/) {
    // The readiness check comes before the casts below, which rely on a non-null session and
    // model.
    if (samples == nullptr || n_samples <= 0 || !medasr_session_ready(base)) return AURALIS_STATUS_INVALID_ARGUMENT;
    auto& session = *static_cast<MedAsrSession*>(base);
    const auto& model = *static_cast<const MedAsrModel*>(base->model);
    if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
    dump_init();
    const MedAsrHparams& hp = model.hparams;
    const int64_t start = ggml_time_us();
    int32_t frames = 0;
    const auralis_status front =
        medasr_features(model, samples, n_samples, session.n_threads, session.features, frames);
    session.frontend_us = ggml_time_us() - start;
    if (front != AURALIS_STATUS_OK) {
        engine_log(kLogError,
                   "%s: MelFrontend::compute gave no frames for the clip's %d samples (%s); pass a longer clip",
                   kRunLogPrefix, n_samples, status_text(front));
        return front;
    }
    if (frames < 1) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    // A clip can give mel frames and still be too short for the two unpadded convolutions, so the
    // encoder length is tested before a graph is built.
    const int32_t encoded = medasr_encoder_frames(hp, frames);
    if (encoded < 1) {
        engine_log(kLogError, "%s: the clip gives %d mel frames, too few for one encoder frame (%d needed)",
                   kRunLogPrefix, frames, medasr_min_mel_frames(hp));
        return AURALIS_STATUS_INPUT_TOO_SHORT;
    }
    medasr_warn_rotary_range(hp, -1, encoded);
    // The single length equals `frames`, so medasr_encode sees no padding and builds no masks.
    const int32_t lengths[1] = {frames};
    MedAsrEncoderGraph g;
    if (auto s = medasr_encode(session, model, frames, lengths, kMedAsrLogPrefix, g); s) return s;
    dump_tensor("mel.in", g.mel, "encoder.mel");
    medasr_dump_stages(g);
    medasr_dump_encoder_output(session, g, false);
    // Set after the encode, which clears it, and valid until the next compute context replaces the
    // graph.
    session.last_output = g.logits_raw;
    if (!medasr_fetch_logits(session, model, g)) {
        engine_log(kLogError, "medasr: ctc_logits shape mismatch (vocab=%lld T_enc=%lld)",
                   static_cast<long long>(g.logits_raw->ne[0]), static_cast<long long>(g.logits_raw->ne[1]));
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    return medasr_ctc_logits_to_text(session, model, session.logits.data(), encoded, hp.vocab_size);
}

}  // namespace auralis::medasr
