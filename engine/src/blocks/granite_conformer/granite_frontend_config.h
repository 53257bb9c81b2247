// The log-mel front end of the Granite encoders built from the five sizes
// and three texts of a file's stt.frontend.* keys: no pre-emphasis, the
// filterbank over 0 Hz to half the sample rate, every other setting off.
#pragma once

#include <cstdint>
#include <string>

#include "blocks/frontend/mel_frontend_config.h"

namespace auralis {

struct GraniteFrontendKeys {
    int32_t sample_rate = 0;
    int32_t num_mels = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string pad_mode;
    std::string window;
    std::string normalize;
};

MelFrontendConfig granite_frontend_config(const GraniteFrontendKeys& keys);

}  // namespace auralis
