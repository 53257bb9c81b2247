/*
 * Copies the model's front-end keys unchecked and fixes the remaining settings.
 */
#include "blocks/granite_conformer/granite_frontend_config.h"

namespace auralis {

MelFrontendConfig granite_frontend_config(const GraniteFrontendKeys& keys) {
    MelFrontendConfig c;
    c.sample_rate = keys.sample_rate;
    c.num_mels = keys.num_mels;
    c.n_fft = keys.n_fft;
    c.win_length = keys.win_length;
    c.hop_length = keys.hop_length;
    c.pre_emphasis = 0.0f;
    c.f_min = 0.0f;
    // The upper band edge is half the sample rate: 16000 gives 8000.
    c.f_max = float(keys.sample_rate) * 0.5f;
    c.pad_mode = keys.pad_mode;
    c.window = keys.window;
    c.normalize = keys.normalize;
    c.global_log_mel_max = 1.5f;
    // Zero selects mel_log's built-in guards, and a zero top_db turns clamp_dynamic_range off.
    c.log_clamp_min = 0.0f;
    c.top_db = 0.0f;
    c.frame_count_ceil = false;
    return c;
}

}  // namespace auralis
