/*
 * Turns one clip's samples into encoder input rows. The clip is padded with zeros if the
 * rounded-up frame count needs it, the log-mel frames are computed band-major, deltas are derived
 * from them when enabled, and both are regrouped frame by frame into rows. The two output
 * parameters are written only after the checks have passed.
 */
#include "arch/granite5_ctc/granite5_ctc_frontend.h"

#include <algorithm>

#include "base/log.h"

namespace auralis::granite5_ctc {

namespace {

// The three-frame regression delta of every band, each frame's missing
// neighbour at the ends replaced by the frame itself: band-major like mel.
std::vector<float> deltas_of(const std::vector<float>& mel, int32_t bands, int32_t frames) {
    // Half the difference of the two neighbours: a band of 1, 3, 7 gives 1, 3, 2, the end values
    // being one-sided.
    std::vector<float> delta(mel.size());
    for (int32_t m = 0; m < bands; ++m) {
        const float* band = mel.data() + size_t(m) * size_t(frames);
        for (int32_t t = 0; t < frames; ++t) {
            delta[size_t(m) * size_t(frames) + size_t(t)] =
                (band[std::min(t + 1, frames - 1)] - band[std::max(t - 1, 0)]) * 0.5f;
        }
    }
    return delta;
}

// Row t, slot j: frame t × stack + j's bands, then its deltas when given.
void stack_rows(const std::vector<float>& mel, const std::vector<float>* delta, int32_t bands, int32_t frames,
                int32_t stack, std::vector<float>& out) {
    const size_t per_frame = size_t(bands) * (delta != nullptr ? 2 : 1);
    const int32_t rows = frames / stack;
    out.assign(size_t(rows) * size_t(stack) * per_frame, 0.0f);
    for (int32_t t = 0; t < rows; ++t) {
        for (int32_t j = 0; j < stack; ++j) {
            // Rows lie end to end, so this index is also the frame's place in the output, and the
            // copy turns band-major input into frame-major output. A remainder of frames / stack
            // would be dropped; the caller's rounding leaves none.
            const size_t frame = size_t(t) * size_t(stack) + size_t(j);
            float* slot = out.data() + frame * per_frame;
            for (int32_t m = 0; m < bands; ++m) {
                slot[m] = mel[size_t(m) * size_t(frames) + frame];
                if (delta != nullptr) slot[bands + m] = (*delta)[size_t(m) * size_t(frames) + frame];
            }
        }
    }
}

}  // namespace

auralis_status granite5_ctc_frontend(const MelFrontend& frontend, const Granite5CtcHparams& hp, const float* samples,
                                     int32_t n_samples, int32_t n_threads, std::vector<float>& out, int32_t& rows) {
    if (samples == nullptr || n_samples <= 0) return AURALIS_STATUS_INVALID_ARGUMENT;
    const int32_t stack = hp.stack_factor, first_frames = n_samples / hp.hop_length;
    if (first_frames < 1) return AURALIS_STATUS_INVALID_ARGUMENT;
    const int32_t frames = (first_frames + stack - 1) / stack * stack;
    // With a hop of 160 and a stack of 2, 800 samples give 5 hops, hence 6 frames and 801 needed
    // samples, so one zero is appended; 960 samples give 6 frames at once and are used in place,
    // without a copy.
    const size_t needed = size_t(hp.hop_length) * size_t(frames - 1) + 1;
    std::vector<float> extended;
    if (size_t(n_samples) < needed) {
        extended.assign(needed, 0.0f);
        std::copy(samples, samples + n_samples, extended.begin());
    }
    const float* clip = extended.empty() ? samples : extended.data();
    const size_t length = extended.empty() ? size_t(n_samples) : needed;
    std::vector<float> mel;
    int32_t bands = 0, produced = 0;
    if (auto s = frontend.compute(clip, length, mel, bands, produced, n_threads, frames); s) return s;
    // The delta and stacking loops index mel by bands and the requested frame count, so another
    // shape would mix up bands or read past the end.
    if (bands != hp.num_mels || produced != frames) {
        engine_log(kLogError, "%s: frontend produced [%d, %d], expected [%d, %d]", kGranite5CtcLogPrefix, bands,
                   produced, hp.num_mels, frames);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    const int32_t width = stack * hp.num_mels * (hp.deltas ? 2 : 1);
    if (width != hp.input_dim) {
        engine_log(kLogError, "%s: stacked width %d != encoder input_dim %d", kGranite5CtcLogPrefix, width,
                   hp.input_dim);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    const std::vector<float> delta = hp.deltas ? deltas_of(mel, bands, frames) : std::vector<float>{};
    stack_rows(mel, hp.deltas ? &delta : nullptr, bands, frames, stack, out);
    rows = frames / stack;
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::granite5_ctc
