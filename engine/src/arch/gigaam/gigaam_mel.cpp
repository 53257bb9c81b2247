/*
 * Turns samples into log-mel features in two passes: workers first fill a shared table of power
 * spectra, then the calling thread weighs each row with the filterbank and takes logarithms. The
 * configuration brings the window, the filterbank and the twiddle tables and is only read while
 * computing. The power table is frame-major and the features are band-major, so the second pass
 * also transposes.
 */
#include "arch/gigaam/gigaam_mel.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <utility>

#include "base/threads.h"
#include "blocks/frontend/fft.h"
#include "blocks/frontend/mel_parallel_for.h"
#include "runtime/tensor_binding.h"

namespace auralis::gigaam {

namespace {

constexpr float kEnergyFloor = 1e-9f;
constexpr float kEnergyCeiling = 1e9f;

// Frames t = worker, worker + workers, ... of the clip as power spectra,
// frame-major rows of n_bins values.
void power_frames(const GigaamMelConfig& c, const float* samples, int32_t n_frames, int32_t worker, int32_t workers,
                  std::vector<float>& power) {
    // Each worker has its own scratch; the one buffer written by several threads is `power`, where
    // their rows never overlap.
    std::vector<float> frame(2 * size_t(c.n_fft));
    std::vector<std::complex<float>> spectrum(4 * size_t(c.n_fft));
    // With 3 workers, worker 1 takes frames 1, 4, 7 and so on, so no lock is needed.
    for (int32_t t = worker; t < n_frames; t += workers) {
        const float* first = samples + size_t(t) * size_t(c.hop_length);
        // The zeros left after win_length pad the windowed samples to the n_fft points of the
        // transform.
        std::fill(frame.begin(), frame.begin() + c.n_fft, 0.0f);
        for (int32_t j = 0; j < c.win_length; ++j) frame[size_t(j)] = c.window[size_t(j)] * first[j];
        fft_recursive(frame.data(), c.n_fft, c.twiddle_cos.data(), c.twiddle_sin.data(), c.n_fft, spectrum.data());
        float* row = power.data() + size_t(t) * size_t(c.n_bins);
        // The input is real, so the bins above n_fft / 2 would only mirror these.
        for (int32_t k = 0; k < c.n_bins; ++k) {
            const std::complex<float> x = spectrum[size_t(k)];
            row[k] = x.real() * x.real() + x.imag() * x.imag();
        }
    }
}

// feature[m][t] = ln(clamp(filterbank row m · power row t)).
void log_mel(const GigaamMelConfig& c, const std::vector<float>& power, int32_t n_frames,
             std::vector<float>& features) {
    for (int32_t t = 0; t < n_frames; ++t) {
        const float* row = power.data() + size_t(t) * size_t(c.n_bins);
        for (int32_t m = 0; m < c.n_mels; ++m) {
            const float* weights = c.filterbank.data() + size_t(m) * size_t(c.n_bins);
            float energy = 0.0f;
            for (int32_t k = 0; k < c.n_bins; ++k) energy += weights[k] * row[k];
            // The floor keeps silence finite: an energy of 0 becomes ln(1e-9), about -20.7.
            features[size_t(m) * size_t(n_frames) + size_t(t)] =
                std::log(std::min(std::max(energy, kEnergyFloor), kEnergyCeiling));
        }
    }
}

}  // namespace

GigaamMelConfig gigaam_mel_config(int32_t n_mels, int32_t n_fft, int32_t win_length, int32_t hop_length,
                                  std::vector<float> window, std::vector<float> filterbank) {
    GigaamMelConfig c;
    c.n_bins = n_fft / 2 + 1;
    c.n_mels = n_mels;
    c.n_fft = n_fft;
    c.win_length = win_length;
    c.hop_length = hop_length;
    c.window = std::move(window);
    c.filterbank = std::move(filterbank);
    twiddle_tables(n_fft, c.twiddle_cos, c.twiddle_sin);
    return c;
}

auralis_status gigaam_mel_config(const GigaamHparams& hp, const GigaamWeights& w, GigaamMelConfig& out) {
    std::vector<float> window, filterbank;
    // Both tensors are read before `out` is assigned, so a failed read leaves it as it was.
    if (!tensor_to_f32(w.window, window, kGigaamLogPrefix) ||
        !tensor_to_f32(w.mel_filterbank, filterbank, kGigaamLogPrefix)) {
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    out = gigaam_mel_config(hp.num_mels, hp.n_fft, hp.win_length, hp.hop_length, std::move(window),
                            std::move(filterbank));
    return AURALIS_STATUS_OK;
}

auralis_status gigaam_mel(const GigaamMelConfig& config, const float* samples, int32_t n_samples,
                          std::vector<float>& features, int32_t& n_frames, int32_t n_threads) {
    if (samples == nullptr || n_samples < config.win_length) return AURALIS_STATUS_INVALID_ARGUMENT;
    // The check above keeps the numerator from going negative, so there is at least one frame.
    // With a window of 320, a hop of 160 and 1000 samples, 680 / 160 + 1 gives 5 frames; the last
    // ends at sample 960 and 40 samples are dropped.
    const int32_t frames = (n_samples - config.win_length) / config.hop_length + 1;
    n_frames = frames;
    features.assign(size_t(config.n_mels) * size_t(frames), 0.0f);
    std::vector<float> power(size_t(frames) * size_t(config.n_bins), 0.0f);
    const int32_t workers = frontend_worker_count(n_threads, size_t(frames));
    // log_mel reads every row, so it has to follow the parallel pass.
    parallel_for(workers, [&](int32_t w) { power_frames(config, samples, frames, w, workers, power); });
    log_mel(config, power, frames, features);
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::gigaam
