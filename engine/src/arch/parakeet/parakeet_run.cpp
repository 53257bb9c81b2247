/*
 * Recognises a clip in one encoder pass and routes clips that need more. The run hook checks its
 * arguments, then picks the multitalker run, the long-form run or a single utterance. An utterance
 * goes from samples to mel features, through a graph built for exactly that many frames, to a host
 * copy of the encoder output, which the greedy decoder turns into tokens and a result. The order
 * is fixed: a fresh context, graph building, allocation, uploads, computation, read-back. Graph
 * tensors live only until the next fresh context, while the session's vectors outlast it.
 */
#include "arch/parakeet/parakeet_run.h"

#include <ggml-backend.h>

#include <cstdio>
#include <span>
#include <string>

#include "arch/parakeet/long_form_segmenter.h"
#include "arch/parakeet/parakeet_encoder.h"
#include "arch/parakeet/parakeet_longform.h"
#include "arch/parakeet/parakeet_multitalker.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/conformer/encoder_inputs.h"
#include "runtime/compute_pass.h"
#include "runtime/records.h"
#include "runtime/result_assembly.h"
#include "runtime/status_texts.h"

namespace auralis {

namespace {

constexpr const char* kRunLogPrefix = "parakeet run";
constexpr int32_t kRunSchedulerGraphSize = 8192;

// Null stands for a stage the graph does not have and is skipped.
void dump_if(const char* name, const ggml_tensor* tensor, const char* stage) {
    if (tensor != nullptr) dump_tensor(name, tensor, stage);
}

// Needs a non-null front end, which the caller checks. The time is stored only on success.
auralis_status compute_mel(ParakeetSession& session, const ParakeetModel& model, const float* samples,
                           int32_t n_samples, int32_t& n_mels, int32_t& n_frames) {
    const int64_t start = ggml_time_us();
    const auralis_status status =
        model.frontend->compute(samples, size_t(n_samples), session.mel, n_mels, n_frames, 0, 0);
    if (status != AURALIS_STATUS_OK) {
        engine_log(kLogError, "parakeet run: MelFrontend::compute failed (%s)", status_text(status));
        return status;
    }
    session.frontend_us = ggml_time_us() - start;
    return AURALIS_STATUS_OK;
}

// Both masks are needed. The test comes before the uploads, which would otherwise be handed null
// tensors.
bool has_speaker_masks(const ParakeetEncoderGraph& g) {
    if (g.spk_mask_in != nullptr && g.bg_mask_in != nullptr) return true;
    engine_log(kLogError, "parakeet run: speaker supervision requested but model has no spk kernel");
    return false;
}

// Gathered mode: the speaker's and the background masks and the kept frames.
void upload_speaker_inputs(const ParakeetEncoderGraph& g, const SpeakerSupervision& supervision,
                           const std::vector<int32_t>& keep) {
    // The masks are laid over the subsampled frames, so their length is read from the subsampling
    // output and not from the mel input.
    const int64_t t_pre = g.encoder.pre_encode_out->ne[1];
    upload_speaker_mask(g.spk_mask_in, supervision.activity, 1.0f, t_pre, keep);
    upload_speaker_mask(g.bg_mask_in, supervision.background, 0.0f, t_pre, keep);
    // The byte count comes from the same list whose size went into the graph's gate, so the two
    // agree.
    if (g.keep_in != nullptr) ggml_backend_tensor_set(g.keep_in, keep.data(), 0, keep.size() * sizeof(int32_t));
}

}  // namespace

// Reads tensor contents, so it belongs after the graph has been computed and before the session
// gets a fresh context.
void dump_encoder_stages(const ParakeetEncoderGraph& parakeet) {
    const EncoderGraph& g = parakeet.encoder;
    if (!dump_enabled()) return;
    dump_if("enc.pre_encode.out", g.pre_encode_out, "encoder.pre_encode");
    const char* names[5] = {"enc.block.0.ff1", "enc.block.0.attn", "enc.block.0.conv", "enc.block.0.ff2",
                            "enc.block.0.out"};
    const char* stages[5] = {"encoder.block0.ff1", "encoder.block0.attn", "encoder.block0.conv", "encoder.block0.ff2",
                             "encoder.block0.out"};
    for (size_t i = 0; i < 5; ++i) dump_if(names[i], g.block0_stages[i], stages[i]);
    char name[64];
    if (g.mid_block_out != nullptr) {
        std::snprintf(name, sizeof(name), "enc.block.%d.out", g.mid_block);
        dump_tensor(name, g.mid_block_out, "encoder.block.mid.out");
    }
    if (g.last_block_out != nullptr) {
        std::snprintf(name, sizeof(name), "enc.block.%d.out", g.last_block);
        dump_tensor(name, g.last_block_out, "encoder.block.last.out");
    }
    for (const auto& [pair_name, tensor] : g.debug_pairs) {
        dump_tensor(pair_name.c_str(), tensor, "encoder.block.subblock");
    }
    if (g.attn_pad_mask == nullptr && g.conv_pad_mask == nullptr) dump_if("enc.final", g.enc_final, "encoder.final");
    dump_if("enc.prompted", parakeet.enc_prompted, "encoder.prompted");
}

auralis_status fresh_parakeet_context(ParakeetSession& session, const char* op, size_t bytes) {
    // Both refer to tensors of the context about to be replaced and would dangle if they were
    // kept.
    session.last_encoder_output = nullptr;
    session.stream.chunk_graph.forget();
    return fresh_compute_context(&session, op, bytes);
}

auralis_status allocate_parakeet_graph(ParakeetSession& session, const ParakeetModel& model, ggml_cgraph* graph,
                                       const char* op) {
    return allocate_graph(&session, model.devices.backends, kRunSchedulerGraphSize, graph, op, kParakeetLogPrefix);
}

auralis_status parakeet_run(auralis_session* session, const float* samples, int32_t n_samples,
                            const auralis_run_params* params) {
    if (session == nullptr || samples == nullptr || n_samples <= 0 || session->model == nullptr) {
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    auto* model = static_cast<const ParakeetModel*>(session->model);
    if (model->devices.backends.empty()) return AURALIS_STATUS_INVALID_ARGUMENT;
    // Comes after the argument checks, so a rejected call leaves the session's earlier result as
    // it was.
    reset_result(session);
    auto& parakeet = *static_cast<ParakeetSession*>(session);
    const auralis_run_params defaults = default_run_params();
    const auralis_run_params& run = params != nullptr ? *params : defaults;
    // Tested before the length, so a diarized clip takes the multitalker path however long it is.
    // Without an embedded diarizer the toggle has no effect on the choice, and the clip is
    // recognised as usual.
    if (run.diarize == AURALIS_TOGGLE_ON && model->embeds_diarizer()) {
        return parakeet_multitalker(parakeet, *model, samples, n_samples, run);
    }
    if (needs_longform(model->hparams, n_samples)) {
        return parakeet_longform(parakeet, *model, samples, n_samples, params);
    }
    return parakeet_run_utterance(parakeet, *model, samples, n_samples, run);
}

auralis_status parakeet_run_utterance(ParakeetSession& session, const ParakeetModel& model, const float* samples,
                                      int32_t n_samples, const auralis_run_params& params,
                                      const SpeakerSupervision* supervision) {
    if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
    dump_init();
    if (model.frontend == nullptr) {
        engine_log(kLogError, "parakeet run: model has no MelFrontend (load skipped?)");
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    const ParakeetHparams& hp = model.hparams;
    int32_t n_mels = 0, n_frames = 0;
    if (auto s = compute_mel(session, model, samples, n_samples, n_mels, n_frames); s) return s;
    const bool gathered = supervision != nullptr && supervision->gathered;
    if (supervision != nullptr && !gathered) {
        // Masked mode steers the encoder through its input alone: the features are changed here,
        // before they are uploaded, and the graph is built without a speaker gate.
        mask_speaker_mel(session.mel, n_mels, n_frames, *supervision, hp.subsampling_factor);
    }
    if (auto s = fresh_parakeet_context(session, kRunLogPrefix); s) return s;

    // Drops indices past the clip's subsampled length, since gathering them would read beyond the
    // encoder's frames. With 13 frames, {0, 1, 2, 13} becomes {0, 1, 2}. Without gathering the
    // list is empty and no gate is passed.
    const std::vector<int32_t> keep =
        gathered ? frames_below(supervision->keep, subsampled_length(hp, n_frames)) : std::vector<int32_t>{};
    const SpeakerGate gate{static_cast<int32_t>(keep.size())};
    const ParakeetEncoderGraph parakeet = build_parakeet_encoder(
        session.compute_ctx, model.weights, hp, n_frames, attention_element_type(session.kv_type),
        model.backend_name.c_str(), 1, hp.length_masking != LengthMasking::kNone, nullptr, gathered ? &gate : nullptr);
    const EncoderGraph& g = parakeet.encoder;
    if (!g.usable()) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (gathered && !has_speaker_masks(parakeet)) return AURALIS_STATUS_INVALID_ARGUMENT;
    // The graph's inputs have no memory until the scheduler has placed them, so every upload has
    // to follow this call.
    if (auto s = allocate_parakeet_graph(session, model, g.graph, kRunLogPrefix); s) return s;

    upload_values(g.mel_in, session.mel);
    dump_if("enc.mel.in", g.mel_in, "encoder.mel");
    const int64_t t = g.output->ne[1];
    const bool padded = g.attn_pad_mask != nullptr || g.conv_pad_mask != nullptr;
    // Without padding masks every output frame counts as speech; with them, only the clip's own
    // frames do.
    int64_t valid = t;
    if (padded) {
        // The clip's length is taken from whole hops of audio: 160000 samples at a hop of 160 give
        // 1000.
        const ClipLengths clip = clip_lengths(n_samples / hp.frontend.hop_length,
                                              hp.att_context_style == AttContextStyle::kChunkedLimited, n_frames, t);
        valid = clip.valid;
        upload_padding_masks(g, std::span(&clip, 1));
    }
    if (gathered) upload_speaker_inputs(parakeet, *supervision, keep);
    if (auto s = upload_prompt(parakeet, hp, params.language, kRunLogPrefix); s) return s;
    upload_attention_inputs(g, hp, t, std::span(&valid, 1), true, session.pos_table, session.inv_freq);

    if (auto s =
            compute_graph(&session, g.graph, kRunLogPrefix, "ggml_backend_sched_graph_compute", &session.encode_us);
        s) {
        return s;
    }
    // Cleared so that a failure before decoding ends does not leave an earlier run's decode time.
    session.decode_us = 0;
    dump_encoder_stages(parakeet);

    const int32_t d = static_cast<int32_t>(g.output->ne[0]);
    const int32_t frames = static_cast<int32_t>(t);
    if (d < 1 || frames < 1) {
        engine_log(kLogError, "parakeet run: encoder output has degenerate shape [%d, %d]", d, frames);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    // Borrowed from the compute context: usable only until the next fresh_parakeet_context, which
    // sets it back to null.
    session.last_encoder_output = g.output;
    // Copies all output frames, padded ones included: 126 frames of 512 values make 64512 floats.
    session.encoder_output.resize(size_t(d) * size_t(frames));
    ggml_backend_tensor_get(g.output, session.encoder_output.data(), 0, session.encoder_output.size() * sizeof(float));

    // Padding sits at the end, so passing a smaller row count is enough to hide it: with 126 rows
    // and 125 valid, the last row stays in the buffer but is not decoded.
    const int32_t t_dec = padded ? static_cast<int32_t>(valid) : frames;
    // The frames before the prompt, under the name an unprompted model's
    // decoder input has.
    if (!padded && parakeet.enc_prompted != nullptr) dump_if("dec.enc_out", g.enc_final, "decoder.enc_out");
    // dump_encoder_stages leaves enc.final out when masks exist, because only here is the number
    // of valid rows known.
    if (padded) {
        const int64_t dims[2] = {t_dec, d};
        dump_host_f32("enc.final", session.encoder_output.data(), int64_t(t_dec) * d, dims, 2, "encoder.final");
    }
    return parakeet_decode_utterance(session, model, params, session.encoder_output.data(), t_dec, d, -1,
                                     hp.has_prompt ? "dec.enc_out_prompted" : nullptr);
}

auralis_status parakeet_decode_utterance(ParakeetSession& session, const ParakeetModel& model,
                                         const auralis_run_params& params, const float* frames, int32_t t, int32_t d,
                                         int32_t batch_index, const char* dump_name) {
    if (dump_enabled()) {
        // An empty name counts as none, like null. Clip 2 of a batch without a name is dumped as
        // "dec.enc_out.b2".
        const bool named = dump_name != nullptr && dump_name[0] != '\0';
        std::string name = named ? dump_name : "dec.enc_out";
        if (batch_index >= 0) name += ".b" + std::to_string(batch_index);
        const int64_t dims[2] = {t, d};
        dump_host_f32(name.c_str(), frames, int64_t(t) * d, dims, 2,
                      named ? "decoder.enc_out_prompted" : "decoder.enc_out");
    }
    // The vector is reused between utterances, so the previous tokens have to go before the
    // decoder runs.
    session.decoded.clear();
    const int64_t start = ggml_time_us();
    const ParakeetDecoder& decoder = model.decoder;
    auralis_status status = AURALIS_STATUS_OK;
    // Every head kind other than CTC goes to the transducer loop.
    if (decoder.head_kind == ParakeetHeadKind::ctc) {
        status = ctc_greedy_parakeet(decoder, frames, t, d, session.n_threads, session.decoded);
    } else {
        status = transducer_greedy_decode(decoder, frames, t, d, session.n_threads, session.decoded);
    }
    if (status != AURALIS_STATUS_OK) return status;
    // Taken before assembly, so it covers the greedy search alone.
    session.decode_us = ggml_time_us() - start;
    return assemble_result(session, model.vocabulary, session.decoded, parakeet_ms_per_frame(model.hparams), params);
}

}  // namespace auralis
