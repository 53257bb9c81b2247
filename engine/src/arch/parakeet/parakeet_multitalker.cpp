/*
 * Recognises a clip speaker by speaker. The diarizer's probabilities stay in the session's
 * diarizer state, and SpeakerProbabilities only points into them, so that state must not change
 * until the speaker turns have been read from it at the end. From the probabilities comes a list
 * of active speakers; each gets its own recognition pass, streaming by default or over the whole
 * clip. The passes share one session, so each speaker's result is moved out before the next pass
 * starts. Merging, speaker turns and the summed times then replace whatever the last pass left in
 * the session.
 */
#include "arch/parakeet/parakeet_multitalker.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "arch/parakeet/parakeet_run.h"
#include "arch/parakeet/speaker_supervision.h"
#include "base/dump.h"
#include "base/threads.h"
#include "blocks/sortformer/sortformer_stream.h"
#include "runtime/compute_pass.h"
#include "runtime/result_assembly.h"

namespace auralis {

namespace {

constexpr const char* kMultitalkerLogPrefix = "parakeet multitalker";
constexpr int32_t kSchedulerGraphSize = 8192;
// Given alike to the diarizer's fifo, its speaker cache and the cache's update period, in place of
// the preset's values.
constexpr int32_t kAlignedMemory = 188;

// Gathering is the default: only the exact value "masked" turns it off, and any other text counts
// as unset.
bool gathered_mode() {
    const char* mode = std::getenv("AURALIS_MULTITALKER_MODE");
    return mode == nullptr || std::strcmp(mode, "masked") != 0;
}

// Presence alone selects the offline path, so an empty value or "0" does too.
bool offline_path() { return std::getenv("AURALIS_MULTITALKER_OFFLINE") != nullptr; }

// For example, a hop of 1280 samples at 16000 Hz gives 80 ms.
double diarizer_frame_ms(const SortformerHparams& d) { return double(d.frame_hop) * 1000.0 / double(d.sample_rate); }

// One frame plus its right context: att_context_right = 13 gives chunks of 14 frames.
int32_t recognition_chunk(const ParakeetHparams& hp) { return hp.att_context_right + 1; }

// The offline path: the whole clip once per active speaker, steered by a
// supervision.
auralis_status recognise_offline(ParakeetSession& session, const ParakeetModel& model, const float* samples,
                                 int32_t n_samples, const auralis_run_params& params, const SpeakerProbabilities& p,
                                 const std::vector<int32_t>& active, bool gathered, std::vector<SpeakerResult>& results,
                                 MultitalkerTimes& times) {
    const double frame_ms = diarizer_frame_ms(model.diarizer->hparams);
    auralis_run_params run = params;
    // Each pass runs with automatic timestamps; the caller's own choice is applied once, after the
    // merge.
    run.timestamps = AURALIS_TIMESTAMPS_AUTO;
    for (int32_t speaker : active) {
        SpeakerSupervision supervision;
        supervision.gathered = gathered;
        supervision.activity = p.column(speaker);
        supervision.background = background_activity(p, active, speaker);
        if (gathered) {
            const int32_t chunk = recognition_chunk(model.hparams);
            // A right context of -1 gives a chunk of 0, and then the whole clip counts as one
            // chunk, of at least one frame.
            supervision.keep = speaker_keep_list(p, speaker, chunk < 1 ? std::max(p.frames, 1) : chunk);
            // With no frame to keep there is nothing to encode, so the speaker adds no result.
            if (supervision.keep.empty()) continue;
        }
        reset_result(&session);
        char stage[32];
        std::snprintf(stage, sizeof stage, "mt.spk%d.", speaker);
        dump_push_stage(stage);
        const auralis_status status = parakeet_run_utterance(session, model, samples, n_samples, run, &supervision);
        // Popped before the status is tested, so a failed pass does not leave its prefix on later
        // dumps.
        dump_pop_stage();
        if (status != AURALIS_STATUS_OK) return status;
        // A pass overwrites the session's front-end and decode times, so the sums are kept outside
        // the session.
        times.frontend_us += session.frontend_us;
        times.encode_us += session.encode_us;
        times.decode_us += session.decode_us;
        // The encoder kept a prefix of the list: the indices inside the clip.
        const size_t kept = session.encoder_output.size() / size_t(model.hparams.d_model);
        SpeakerResult result = take_speaker_result(session, speaker);
        if (gathered) {
            // Output frame k stands for clip frame keep[k], so the list is cut to the frames
            // really encoded before times are mapped. With keep = {5, 6, 9} and 80 ms frames, the
            // third output frame lies at 720 ms in the clip, not at 160 ms.
            supervision.keep.resize(std::min(kept, supervision.keep.size()));
            map_kept_times(result, supervision.keep, frame_ms);
        }
        results.push_back(std::move(result));
    }
    return AURALIS_STATUS_OK;
}

}  // namespace

auralis_status parakeet_diarize(ParakeetSession& session, const ParakeetModel& model, const float* samples,
                                int32_t n_samples, int32_t& frames, int64_t& elapsed_us) {
    // Dereferenced unchecked: the caller must have made sure that the model embeds a diarizer.
    const SortformerNet& net = *model.diarizer;
    std::vector<float> features;
    int32_t n_mels = 0, n_frames = 0;
    if (auto s = model.diarizer_frontend->compute(samples, size_t(n_samples), features, n_mels, n_frames, 0, 0); s) {
        return s;
    }
    if (auto s = session_scheduler(&session, model.devices.backends, kSchedulerGraphSize, kMultitalkerLogPrefix); s)
        return s;
    const SortformerStreamConfig config = aligned_diarizer_config(net.hparams, model.hparams);
    const int64_t start = ggml_time_us();
    dump_push_stage("mt.diar.");
    const auralis_status status = sortformer_stream_infer(
        &session.diarizer_stream, net.hparams, net.encoder_hparams, net.encoder, net.head, model.backend_name.c_str(),
        session.sched, session.n_threads, config, features.data(), n_mels, n_frames, &session);
    dump_pop_stage();
    if (status != AURALIS_STATUS_OK) return status;
    elapsed_us = ggml_time_us() - start;
    const int32_t f = net.encoder_hparams.subsampling_factor < 1 ? 8 : net.encoder_hparams.subsampling_factor;
    // Rounds up, so a partial last group still counts: 1001 mel frames at a factor of 8 give 1008
    // / 8 = 126 rows. The cap at out_frames keeps readers within the rows the stream produced.
    frames = std::min((n_frames + f - 1) / f, session.diarizer_stream.out_frames);
    if (dump_enabled()) {
        const int64_t dims[2] = {frames, net.hparams.max_speakers};
        dump_host_f32("mt.diar.probs", session.diarizer_stream.out_preds.data(), dims[0] * dims[1], dims, 2, "diarize");
    }
    return AURALIS_STATUS_OK;
}

SortformerStreamConfig aligned_diarizer_config(const SortformerHparams& diarizer, const ParakeetHparams& hp) {
    SortformerStreamConfig c = sortformer_stream_config(diarizer, kSortformerPresetModel);
    // Matching the recogniser's chunk length makes both nets step through the clip together.
    c.chunk_len = hp.att_context_right + 1;
    c.left_context = 0;
    c.right_context = 0;
    c.fifo_len = kAlignedMemory;
    c.spkcache_len = kAlignedMemory;
    c.spkcache_update_period = kAlignedMemory;
    // Counted in mel frames, before subsampling: a right context of 13, a factor of 8 and 1 first
    // sampling frame give 13 * 8 + 1 = 105.
    c.first_chunk_frames = hp.att_context_right * hp.subsampling_factor + hp.sampling_frames_first;
    c.chunk_overlap = hp.pre_encode_cache_size;
    c.drop_frames = hp.drop_extra_pre_encoded;
    return c;
}

auralis_status parakeet_multitalker(ParakeetSession& session, const ParakeetModel& model, const float* samples,
                                    int32_t n_samples, const auralis_run_params& params) {
    if (!model.embeds_diarizer() || model.frontend == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
    dump_init();
    const bool gathered = gathered_mode();
    int32_t frames = 0;
    int64_t diarize_us = 0;
    if (auto s = parakeet_diarize(session, model, samples, n_samples, frames, diarize_us); s) return s;
    const SpeakerProbabilities p{session.diarizer_stream.out_preds.data(), frames,
                                 model.diarizer->hparams.max_speakers};
    const std::vector<int32_t> active = active_speakers(p);
    reset_result(&session);
    session.frontend_us = session.decode_us = 0;
    // Diarization is booked as encoding time, which is also what a clip without active speakers
    // reports.
    session.encode_us = diarize_us;
    // No active speaker is a success with an empty, valid transcript, not an error.
    if (active.empty()) {
        session.timestamps = AURALIS_TIMESTAMPS_NONE;
        session.valid = true;
        return AURALIS_STATUS_OK;
    }
    std::vector<SpeakerResult> results;
    MultitalkerTimes times;
    const auralis_status status =
        offline_path()
            ? recognise_offline(session, model, samples, n_samples, params, p, active, gathered, results, times)
            : parakeet_multitalker_stream(session, model, samples, n_samples, params, p, active, gathered, results,
                                          times);
    if (status != AURALIS_STATUS_OK) return status;
    merge_speaker_results(session, results);
    speaker_segments(p, diarizer_frame_ms(model.diarizer->hparams), session.speaker_turns);
    settle_result(session, params.timestamps);
    // Until here these fields may hold one pass's times. With 300 ms of diarization and two
    // encoder passes of 200 ms, encode_us ends at 700 ms.
    session.frontend_us = times.frontend_us;
    session.encode_us = times.encode_us + diarize_us;
    session.decode_us = times.decode_us;
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
