/*
 * Regroups band-major mel features into frame-major pairs. Audio passes through the front end and
 * then the stacking, features already computed enter at the stacking, and the stacked count can be
 * had beforehand from the sample count.
 */
#include "blocks/granite_conformer/granite_mel_stack.h"

#include "base/log.h"

namespace auralis {

auralis_status granite_mel_stack(const MelFrontend& frontend, const float* samples, int32_t n_samples,
                                 int32_t n_threads, const char* tag, std::vector<float>& out, int32_t& stacked) {
    if (samples == nullptr || n_samples <= 0) return AURALIS_STATUS_INVALID_ARGUMENT;
    std::vector<float> mel;
    int32_t bands = 0, frames = 0;
    if (auto s = frontend.compute(samples, size_t(n_samples), mel, bands, frames, n_threads, 0); s) return s;
    return granite_stack_frames(mel, bands, frames, tag, out, stacked);
}

int32_t granite_stacked_frames(const MelFrontend& frontend, int32_t n_samples) {
    // Rounds down as granite_stack_frames does: 101 frames give 50 pairs.
    return n_samples > 0 ? int32_t(frontend.output_frames(size_t(n_samples), 0) / 2) : 0;
}

auralis_status granite_stack_frames(const std::vector<float>& mel, int32_t bands, int32_t frames, const char* tag,
                                    std::vector<float>& out, int32_t& stacked) {
    const int32_t pairs = frames / 2;
    if (pairs <= 0 || bands <= 0) return AURALIS_STATUS_INVALID_ARGUMENT;
    // The row length comes from the buffer, since rows may be longer than the frames used: 8080
    // values in 80 bands give 101, enough for 100 frames.
    const int64_t stride = int64_t(mel.size()) / bands;
    if (stride <= 0 || stride < frames) {
        engine_log(kLogError, "%s: mel buffer stride (%lld) < expected frames (%d)", tag, (long long)stride, frames);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    out.assign(size_t(pairs) * 2 * size_t(bands), 0.0f);
    for (int32_t frame = 0; frame < 2 * pairs; ++frame) {
        float* slot = out.data() + size_t(frame) * size_t(bands);
        // Frames 2t and 2t + 1 land next to each other, so writing the frames in order already
        // forms the pairs.
        for (int32_t m = 0; m < bands; ++m) slot[m] = mel[size_t(m) * size_t(stride) + size_t(frame)];
    }
    stacked = pairs;
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
