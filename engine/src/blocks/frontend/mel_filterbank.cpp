/*
 * Builds triangular mel filters by spacing band edges evenly in mel, converting them back to Hz
 * and weighing each transform bin by its place between them. The two scale conversions are
 * inverses and must change together.
 */
#include "blocks/frontend/mel_filterbank.h"

#include <algorithm>
#include <cmath>

namespace auralis {

namespace {

constexpr double kHzPerMel = 66.66666666666667;  // 200/3 Hz per mel in the linear part
constexpr double kMinLogHz = 1000.0;
constexpr double kMinLogMel = kMinLogHz / kHzPerMel;

// Above 1000 Hz, 27 mels multiply the frequency by 6.4, so mel 15 is 1000 Hz and mel 42 is 6400
// Hz.
double log_step() { return std::log(6.4) / 27.0; }

}  // namespace

double slaney_hz_to_mel(double hz) {
    // Both branches give 15 mel at 1000 Hz, so the scale has no jump there.
    if (hz < kMinLogHz) return hz / kHzPerMel;
    return kMinLogMel + std::log(hz / kMinLogHz) / log_step();
}

double slaney_mel_to_hz(double mel) {
    if (mel < kMinLogMel) return mel * kHzPerMel;
    return kMinLogHz * std::exp((mel - kMinLogMel) * log_step());
}

void mel_filterbank_build(int32_t sample_rate, int32_t n_fft, int32_t num_mels, double f_min, double f_max,
                          std::vector<float>& out) {
    const int32_t n_bins = n_fft / 2 + 1;
    out.assign(static_cast<size_t>(num_mels) * static_cast<size_t>(n_bins), 0.0f);

    std::vector<double> freq(n_bins);
    for (int32_t j = 0; j < n_bins; ++j) freq[j] = static_cast<double>(j) * sample_rate / n_fft;

    const double mel_lo = slaney_hz_to_mel(f_min);
    const double mel_hi = slaney_hz_to_mel(f_max);
    std::vector<double> edge(num_mels + 2);
    for (int32_t j = 0; j < num_mels + 2; ++j) {
        edge[j] = slaney_mel_to_hz(mel_lo + j * (mel_hi - mel_lo) / (num_mels + 1));
    }

    for (int32_t i = 0; i < num_mels; ++i) {
        const double rise = edge[i + 1] - edge[i];
        const double fall = edge[i + 2] - edge[i + 1];
        // Gives each triangle an area of 1 in Hz: one 200 Hz wide peaks at 0.01.
        const double area_norm = 2.0 / (edge[i + 2] - edge[i]);
        float* row = out.data() + static_cast<size_t>(i) * n_bins;
        for (int32_t l = 0; l < n_bins; ++l) {
            const double lower = (freq[l] - edge[i]) / rise;
            const double upper = (edge[i + 2] - freq[l]) / fall;
            // The smaller slope is the triangle's height; it is negative outside the outer edges,
            // where the clamp makes the weight 0.
            row[l] = static_cast<float>(std::max(0.0, std::min(lower, upper)) * area_norm);
        }
    }
}

}  // namespace auralis
