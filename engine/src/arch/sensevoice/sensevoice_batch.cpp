/*
 * Transcribes several clips in one encoder pass. Features are computed in parallel, padded to the
 * longest clip and encoded together; the log probabilities are then cut back into clips and
 * decoded one at a time. If a clip yields no features, the list goes through sensevoice_run
 * instead. The steps share the session, which holds the log probabilities, timings and results, so
 * it is reset before any work starts.
 */
#include "arch/sensevoice/sensevoice_batch.h"

#include <algorithm>
#include <string>
#include <vector>

#include "arch/sensevoice/sensevoice_run.h"
#include "base/dump.h"
#include "base/threads.h"
#include "runtime/batch_inputs.h"
#include "runtime/batch_runners.h"

namespace auralis {

namespace {

constexpr const char* kLogPrefix = "sensevoice run_batch";

struct BatchFeatures {
    std::vector<std::vector<float>> rows;  // per clip: T_i rows of d_input values
    std::vector<int32_t> lengths;          // T_i
    // Elapsed time of the whole parallel pass, not the sum over clips.
    int64_t frontend_us = 0;
};

// Every clip's features, on up to the session's thread count; false when a
// clip is missing or too short for one frame.
bool compute_features(const SenseVoiceSession& session, const SenseVoiceModel& model, const float* const* clips,
                      const int32_t* counts, int32_t n_clips, BatchFeatures& f) {
    // Both vectors get their full size before the workers start, so each worker writes its own
    // slot and nothing is reallocated under it.
    f.rows.assign(size_t(n_clips), {});
    f.lengths.assign(size_t(n_clips), 0);
    const int64_t start = ggml_time_us();
    const bool all = parallel_run(n_clips, session.n_threads, [&](int32_t i) {
        if (clips[i] == nullptr || counts[i] <= 0) return false;
        f.lengths[size_t(i)] = kaldi_fbank(*model.fbank, clips[i], size_t(counts[i]), f.rows[size_t(i)]);
        return f.lengths[size_t(i)] >= 1;
    });
    f.frontend_us = ggml_time_us() - start;
    return all;
}

// Features of clip c are row-major [T_c, d_input]: packed into
// [d_input, T_max, B] with zero rows after each clip's own.
void pack(const BatchFeatures& f, int32_t width, int32_t frames, std::vector<float>& out) {
    // frames must be at least the longest clip's length, or a copy would run into the next clip's
    // block. With width 4 and frames 10, clip 1 starts at value 40; if it has 7 frames, its last
    // 12 values stay zero.
    out.assign(f.rows.size() * size_t(frames) * size_t(width), 0.0f);
    for (size_t c = 0; c < f.rows.size(); ++c) {
        std::copy(f.rows[c].begin(), f.rows[c].end(), out.begin() + std::ptrdiff_t(c * size_t(frames) * width));
    }
}

void warn_long_clips(const SenseVoiceHparams& hp, const int32_t* counts, int32_t n_clips) {
    for (int32_t i = 0; i < n_clips; ++i) {
        // Widened to 64 bits before the multiplication: in 32 bits, times 1000 would overflow
        // above 2,147,483 samples, about 134 seconds at 16 kHz.
        if (int64_t(counts[i]) * 1000 / hp.sample_rate > kSenseVoiceTrainedMs) {
            sensevoice_warn_long_audio(i, double(counts[i]) / hp.sample_rate);
        }
    }
}

void dump_clip(int32_t clip, const float* log_probs, int32_t frames, int32_t vocab) {
    // Leaves before the name is built, so a run without dumps pays nothing for it.
    if (!dump_enabled()) return;
    const std::string name = "ctc.log_probs.b" + std::to_string(clip);
    const int64_t dims[2] = {frames, vocab};
    dump_host_f32(name.c_str(), log_probs, int64_t(frames) * vocab, dims, 2, "ctc.log_probs");
}

auralis_status encode_batch(SenseVoiceSession& session, const SenseVoiceModel& model, const BatchFeatures& f,
                            const int32_t* counts, const auralis_run_params* params) {
    const SenseVoiceHparams& hp = model.hparams;
    const int32_t n_clips = int32_t(f.lengths.size());
    // Dereferencing the maximum needs at least one clip, which sensevoice_run_batch has checked.
    const int32_t longest = *std::max_element(f.lengths.begin(), f.lengths.end());
    warn_long_clips(hp, counts, n_clips);
    std::vector<float> packed;
    pack(f, hp.d_input, longest, packed);
    // One prefix serves the batch, since all clips share the same params.
    const SenseVoicePrefix prefix = sensevoice_prefix(hp, params);
    if (auto s = sensevoice_encode(session, model, packed, f.lengths, longest, prefix, kLogPrefix); s) return s;
    // The encoder output has the prefix frames in addition to the padded length, so the stride
    // from clip to clip is total * vocab values.
    const int32_t total = longest + kSenseVoicePrefixFrames, vocab = hp.vocab_size;
    const char* language = params != nullptr ? params->language : nullptr;
    return run_batch_strided(&session, n_clips, session.log_probs.data(), int64_t(total) * vocab, session.encode_us,
                             f.frontend_us, [&](int32_t i, const float* log_probs) {
                                 // The clip's own length plus the prefix, not the padded total.
                                 // With a longest clip of 100 frames and this one of 60, the last
                                 // 40 rows come from padding and are not decoded.
                                 const int32_t frames = f.lengths[size_t(i)] + kSenseVoicePrefixFrames;
                                 dump_clip(i, log_probs, frames, vocab);
                                 return sensevoice_ctc_decode(session, model, params, log_probs, frames, vocab,
                                                              language, counts[i]);
                             });
}

}  // namespace

auralis_status sensevoice_run_batch(auralis_session* base, const float* const* clips, const int32_t* counts,
                                    int32_t n_clips, const auralis_run_params* params) {
    if (clips == nullptr || counts == nullptr || n_clips <= 0 || !sensevoice_session_ready(base)) {
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    auto& session = *static_cast<SenseVoiceSession*>(base);
    const auto& model = *static_cast<const SenseVoiceModel*>(base->model);
    dump_init();
    reset_result(&session);
    session.batch_results.clear();
    BatchFeatures features;
    // A single missing or too short clip rules out the packed pass for the whole list. The
    // fallback starts again from the raw samples and does not use the features computed here.
    if (compute_features(session, model, clips, counts, n_clips, features)) {
        session.frontend_us = features.frontend_us;
        return encode_batch(session, model, features, counts, params);
    }
    return run_batch_list(&session, clips, counts, n_clips, [&](const float* samples, int32_t n_samples) {
        return sensevoice_run(&session, samples, n_samples, params);
    });
}

}  // namespace auralis
