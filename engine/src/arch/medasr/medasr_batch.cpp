/*
 * Transcribes several clips with one encoder pass where it can. medasr_run_batch computes all
 * features in parallel, packs them into one zero-padded buffer, encodes that and decodes each clip
 * from its own stretch of the logits. If the features of any clip fail, the batch falls back to
 * medasr_run clip by clip, starting again from the samples. The session carries the feature
 * buffer, logits, timings and results, so both paths write to the same object.
 */
#include "arch/medasr/medasr_batch.h"

#include <algorithm>
#include <vector>

#include "arch/medasr/medasr_decode.h"
#include "arch/medasr/medasr_run.h"
#include "base/dump.h"
#include "base/threads.h"
#include "runtime/batch_runners.h"

namespace auralis::medasr {

namespace {

constexpr const char* kLogPrefix = "medasr run_batch";

struct BatchFeatures {
    std::vector<std::vector<float>> rows;  // per clip: frame-major mel rows
    std::vector<int32_t> frames;
    int64_t frontend_us = 0;
};

// Every clip's features, on up to the session's thread count with one
// thread each; false when a clip is missing or gives no encoder frame.
bool compute_features(const MedAsrSession& session, const MedAsrModel& model, const float* const* clips,
                      const int32_t* counts, int32_t n_clips, BatchFeatures& f) {
    // Both lists are sized before the threads start, so each task writes only to its own elements
    // and needs no lock.
    f.rows.assign(size_t(n_clips), {});
    f.frames.assign(size_t(n_clips), 0);
    const int64_t start = ggml_time_us();
    const bool all = parallel_run(n_clips, session.n_threads, [&](int32_t i) {
        if (clips[i] == nullptr || counts[i] <= 0) return false;
        int32_t& frames = f.frames[size_t(i)];
        if (medasr_features(model, clips[i], counts[i], 1, f.rows[size_t(i)], frames) != AURALIS_STATUS_OK) {
            return false;
        }
        return medasr_encoder_frames(model.hparams, frames) >= 1;
    });
    // This is the wall time of the whole parallel pass, not the sum over the clips.
    f.frontend_us = ggml_time_us() - start;
    return all;
}

// Clip c's rows at c × longest rows of the session's feature buffer, zero
// rows after them.
void pack(const BatchFeatures& f, int32_t width, int32_t longest, std::vector<float>& out) {
    // With 128 mel bins and clips of 100 and 80 frames, a slot is 12800 floats: the second clip
    // starts at 12800, fills 10240 and leaves 2560 zeros.
    const size_t slot = size_t(longest) * size_t(width);
    out.assign(f.rows.size() * slot, 0.0f);
    for (size_t c = 0; c < f.rows.size(); ++c) {
        std::copy(f.rows[c].begin(), f.rows[c].end(), out.begin() + std::ptrdiff_t(c * slot));
    }
}

auralis_status medasr_encode_batch(MedAsrSession& session, const MedAsrModel& model, const BatchFeatures& f) {
    const MedAsrHparams& hp = model.hparams;
    const int32_t n_clips = int32_t(f.frames.size());
    // Dereferencing the maximum needs at least one clip, which medasr_run_batch ensures by
    // rejecting n_clips <= 0.
    const int32_t longest = *std::max_element(f.frames.begin(), f.frames.end());
    pack(f, hp.num_mels, longest, session.features);
    for (int32_t i = 0; i < n_clips; ++i) {
        medasr_warn_rotary_range(hp, i, medasr_encoder_frames(hp, f.frames[size_t(i)]));
    }
    MedAsrEncoderGraph g;
    if (auto s = medasr_encode(session, model, longest, f.frames, kLogPrefix, g); s) return s;
    medasr_dump_encoder_output(session, g, true);
    session.last_output = g.logits_raw;
    if (!medasr_fetch_logits(session, model, g)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    const int32_t encoded = int32_t(g.logits_raw->ne[1]), vocab = hp.vocab_size;
    // Clips lie `encoded` × `vocab` floats apart, the padded length, whatever their own lengths.
    // The product is taken in 64 bits.
    return run_batch_strided(&session, n_clips, session.logits.data(), int64_t(encoded) * vocab, session.encode_us,
                             f.frontend_us, [&](int32_t i, const float* logits) {
                                 // Only the clip's own encoder frames are decoded, so the padding
                                 // after a short clip can't add text.
                                 const int32_t frames = medasr_encoder_frames(hp, f.frames[size_t(i)]);
                                 return medasr_ctc_logits_to_text(session, model, logits, frames, vocab);
                             });
}

}  // namespace

auralis_status medasr_run_batch(auralis_session* base, const float* const* clips, const int32_t* counts,
                                int32_t n_clips, const auralis_run_params* params) {
    if (clips == nullptr || counts == nullptr || n_clips <= 0 || !medasr_session_ready(base)) {
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    auto& session = *static_cast<MedAsrSession*>(base);
    const auto& model = *static_cast<const MedAsrModel*>(base->model);
    dump_init();
    // Clearing comes before either path runs, so results of an earlier batch don't mix with this
    // one's.
    session.batch_results.clear();
    BatchFeatures features;
    if (compute_features(session, model, clips, counts, n_clips, features)) {
        session.frontend_us = features.frontend_us;
        return medasr_encode_batch(session, model, features);
    }
    // One unusable clip sends the whole list here, so that the other clips can still be run on
    // their own.
    return run_batch_list(&session, clips, counts, n_clips, [&](const float* samples, int32_t n_samples) {
        return medasr_run(&session, samples, n_samples, params);
    });
}

}  // namespace auralis::medasr
