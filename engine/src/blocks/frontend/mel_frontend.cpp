// Construction of the log-mel front end: window, filterbank, band limits and
// twiddle tables. compute() is in mel_frontend_compute.cpp.
#include "blocks/frontend/mel_frontend.h"

#include <cmath>

#include "blocks/frontend/fft.h"
#include "blocks/frontend/mel_filterbank.h"

namespace auralis {

namespace {

constexpr double kMelTwoPi = 6.283185307179586;

std::vector<double> build_analysis_window(const MelFrontendConfig& config) {
    const int32_t n_fft = config.n_fft;
    const int32_t win = config.win_length;
    std::vector<double> window(static_cast<size_t>(n_fft), 0.0);
    // Zeros on both sides of the window when it is shorter than the transform: 56 on the left for
    // 400 samples in 512 points.
    const int32_t centred = (n_fft - win) / 2;

    if (!config.window_values.empty()) {
        // Without padding, frame t starts at sample t * hop_length of the clip, so a supplied
        // window sits at the start of the frame, over the win_length samples the frame count asks
        // for.
        const int32_t offset = config.pad_mode == "none" ? 0 : centred;
        const size_t count = config.window_values.size();
        // Values past win_length are ignored, and a shorter table leaves the remaining samples at
        // zero.
        for (int32_t i = 0; i < win && static_cast<size_t>(i) < count; ++i) {
            window[offset + i] = config.window_values[i];
        }
        return window;
    }
    if (config.window == "hamming_periodic") {
        for (int32_t i = 0; i < win; ++i) {
            window[centred + i] = 0.54 - 0.46 * std::cos(kMelTwoPi * i / win);
        }
        return window;
    }
    // Hann: periodic only when asked for by name; every other name, "hamming"
    // included, gets the symmetric window.
    const int32_t period = config.window == "hann_periodic" ? win : win - 1;
    if (period == 0) {  // a one-sample symmetric window: the formula would divide by zero
        window[centred] = 1.0;
        return window;
    }
    for (int32_t i = 0; i < win; ++i) {
        window[centred + i] = 0.5 - 0.5 * std::cos(kMelTwoPi * i / period);
    }
    return window;
}

}  // namespace

MelFrontend::MelFrontend(const MelFrontendConfig& cfg) : config(cfg), n_bins(cfg.n_fft / 2 + 1) {
    analysis_window = build_analysis_window(config);

    if (!config.mel_filterbank.empty()) {
        filterbank = config.mel_filterbank;
    } else {
        mel_filterbank_build(config.sample_rate, config.n_fft, config.num_mels, config.f_min, config.f_max, filterbank);
    }

    // The row count follows the table's real size, not num_mels, so the scan below stays inside a
    // supplied filterbank of another size.
    const size_t rows = n_bins < 1 ? 0 : filterbank.size() / static_cast<size_t>(n_bins);
    band_start.assign(rows, 0);
    band_end.assign(rows, 0);
    for (size_t m = 0; m < rows; ++m) {
        const float* row = filterbank.data() + m * static_cast<size_t>(n_bins);
        int32_t first = -1;
        int32_t last = -1;
        for (int32_t k = 0; k < n_bins; ++k) {
            if (row[k] != 0.0f) {  // a NaN counts as non-zero
                if (first < 0) first = k;
                last = k;
            }
        }
        if (first >= 0) {
            // Rounds down to a multiple of 4, for example 10 to 8, so that in band_energy's groups
            // of four bin k always falls in lane k % 4. The extra bins weigh zero. A row without
            // weights keeps the limits 0 and 0 and gives zero energy.
            band_start[m] = first - first % 4;
            band_end[m] = last + 1;
        }
    }

    // compute() chooses its transform by the same test; the two must agree, or the mixed path
    // would find empty tables.
    if (!is_power_of_two(config.n_fft)) twiddle_tables(config.n_fft, twiddle_cos, twiddle_sin);
}

auralis_status build_mel_frontend_from_file(MelFrontendConfig config, const ModelFile& file, const char* tag,
                                            std::unique_ptr<MelFrontend>& out) {
    // Has to run before construction, because the constructor takes the window and filterbank from
    // config when they are present there.
    if (auto s = read_optional_mel_tables(file, tag, config); s) return s;
    out = std::make_unique<MelFrontend>(config);
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
