/*
 * Fills the shared mel front end's settings from the hyper-parameters and from two tables read out
 * of the weights, so it can run only once the weights hold their data.
 */
#include "arch/medasr/medasr_frontend.h"

#include <vector>

#include "runtime/tensor_binding.h"

namespace auralis::medasr {

namespace {

// rows × columns values, row-major, as columns × rows.
std::vector<float> transposed(const std::vector<float>& values, size_t rows, size_t columns) {
    std::vector<float> out(values.size());
    for (size_t r = 0; r < rows; ++r) {
        // Value (r, c) moves to (c, r): with 257 rows and 128 columns, index 1 · 128 + 2 = 130
        // lands at 2 · 257 + 1 = 515. `values` must hold rows × columns entries.
        for (size_t c = 0; c < columns; ++c) out[c * rows + r] = values[r * columns + c];
    }
    return out;
}

}  // namespace

auralis_status medasr_frontend_config(const MedAsrHparams& hp, const MedAsrWeights& w, MelFrontendConfig& config) {
    std::vector<float> filterbank;
    if (!tensor_to_f32(w.window, config.window_values, kMedAsrLogPrefix) ||
        !tensor_to_f32(w.mel_filterbank, filterbank, kMedAsrLogPrefix)) {
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    config.sample_rate = hp.sample_rate;
    config.num_mels = hp.num_mels;
    config.n_fft = hp.n_fft;
    config.win_length = hp.win_length;
    config.hop_length = hp.hop_length;
    config.pre_emphasis = 0.0f;
    config.f_min = hp.mel_lower_hz;
    config.f_max = hp.mel_upper_hz;
    config.pad_mode = "none";
    config.window = "hann_symmetric";
    config.normalize = "none";
    config.log_clamp_min = hp.log_clamp_min;
    // A real transform of n_fft samples has n_fft / 2 + 1 bins, 257 for 512.
    config.mel_filterbank = transposed(filterbank, size_t(hp.n_fft / 2 + 1), size_t(hp.num_mels));
    return mel_frontend_config_check(config, kMedAsrLogPrefix);
}

}  // namespace auralis::medasr
