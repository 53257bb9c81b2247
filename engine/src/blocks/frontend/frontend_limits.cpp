/*
 * Estimates how many operations a front end's features cost and refuses settings that cost too
 * much. Both checks feed their sizes to the same estimate, one for a second of audio and one for a
 * padded window, and log the refused sizes before returning the load error.
 */
#include "blocks/frontend/frontend_limits.h"

#include <cmath>

#include "base/log.h"

namespace auralis {

double frontend_work(int64_t samples, int32_t hop_length, int32_t n_fft, int32_t bands) {
    // Divides out the factors of two: 400 leaves 25, 512 leaves 1. For 16000 samples at hop 160,
    // 400 points and 128 bands, 101 frames of about 39200 operations each give about 3.96e6.
    int64_t odd = n_fft;
    while (odd > 1 && odd % 2 == 0) odd /= 2;
    const double n = double(n_fft);
    const double transform = n * (double(odd) + std::log2(n + 1.0));
    const double energies = double(bands) * (double(n_fft / 2) + 1.0);
    const double frames = 1.0 + double(samples) / double(hop_length);
    return frames * (transform + energies);
}

auralis_status check_frontend_limits(const char* tag, int32_t sample_rate, int32_t hop_length, int32_t n_fft,
                                     int32_t bands) {
    if (bands > kFrontendMaxBands) {
        engine_log(kLogError, "%s: frontend num_mels (%d) is above the most bands supported (%d)", tag, bands,
                   kFrontendMaxBands);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    // The hop needs a test of its own: a longer hop means fewer frames, so the work estimate below
    // falls as the hop grows.
    if (hop_length > kFrontendMaxHop) {
        engine_log(kLogError, "%s: frontend hop_length (%d) is above the longest hop supported (%d)", tag, hop_length,
                   kFrontendMaxHop);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    const double work = frontend_work(sample_rate, hop_length, n_fft, bands);
    if (work > kFrontendMaxWorkPerSecond) {
        engine_log(
            kLogError,
            "%s: frontend hop_length (%d), n_fft (%d) and num_mels (%d) at sample_rate %d cost %.3g operations per "
            "second of audio, above the %.3g supported",
            tag, hop_length, n_fft, bands, sample_rate, work, kFrontendMaxWorkPerSecond);
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    return AURALIS_STATUS_OK;
}

auralis_status check_frontend_window(const char* tag, const char* key, int64_t window_samples, int32_t hop_length,
                                     int32_t n_fft, int32_t bands) {
    const double work = frontend_work(window_samples, hop_length, n_fft, bands);
    // A cost equal to the ceiling passes. A window of 480000 samples at hop 160, 400 points and
    // 128 bands has 3001 frames and costs about 1.18e8.
    if (work <= kFrontendMaxWorkPerWindow) return AURALIS_STATUS_OK;
    engine_log(kLogError,
               "%s: %s gives every short clip a window of %lld samples, whose features at hop_length %d, n_fft %d and "
               "num_mels %d cost %.3g operations, above the %.3g supported",
               tag, key, static_cast<long long>(window_samples), hop_length, n_fft, bands, work,
               kFrontendMaxWorkPerWindow);
    return AURALIS_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace auralis
