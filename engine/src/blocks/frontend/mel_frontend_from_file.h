// What a model file gives its log-mel front end beyond the defaults: the
// stt.frontend.* settings an architecture has read into its own record, and
// the two optional tables that replace the computed ones,
// "frontend.mel_filterbank" (num_mels rows of n_fft / 2 + 1 weights) and
// "frontend.window" (win_length values).
#pragma once

#include <cstdint>
#include <string>

#include "auralis.h"
#include "blocks/frontend/mel_frontend_config.h"
#include "runtime/model_file.h"

namespace auralis {

// The stt.frontend.* settings of a model file, as an architecture's reader
// has read them (the reader decides which are required and their defaults).
struct MelFrontendKeys {
    std::string type;
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    float dither = 0.0f;  // kept; never applied
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;
    std::string pad_mode = "reflect";
    bool center = true;  // kept
    std::string mel_norm;
};

// The defaults with the settings of `keys`.
MelFrontendConfig mel_config_from_keys(const MelFrontendKeys& keys);

// Reads each table that the file holds into `config`, sized from its
// settings (checked first with mel_frontend_config_check); an absent table
// leaves the computed one. AURALIS_STATUS_GGUF_LOAD_ERROR, logged and led by
// `tag`, for bad settings or a table that is not F32, has another size or
// cannot be read.
auralis_status read_optional_mel_tables(const ModelFile& file, const char* tag, MelFrontendConfig& config);

}  // namespace auralis
