// What a model file gives its log-mel front end beyond the defaults: the
// stt.frontend.* settings an architecture has read into its own record, and
// the two optional tables that replace the computed ones,
// "frontend.mel_filterbank" (num_mels rows of n_fft / 2 + 1 weights) and
// "frontend.window" (win_length values).
#pragma once

#include "auralis.h"
#include "blocks/frontend/mel_frontend_config.h"
#include "runtime/model_file.h"

namespace auralis {

// The defaults with the settings of `keys`, any record with the fields
// sample_rate, num_mels, n_fft, win_length, hop_length, pre_emphasis, f_min,
// f_max, pad_mode, window and normalize.
template <class Keys>
MelFrontendConfig mel_config_from_keys(const Keys& keys) {
    MelFrontendConfig config;
    config.sample_rate = keys.sample_rate;
    config.num_mels = keys.num_mels;
    config.n_fft = keys.n_fft;
    config.win_length = keys.win_length;
    config.hop_length = keys.hop_length;
    config.pre_emphasis = keys.pre_emphasis;
    config.f_min = keys.f_min;
    config.f_max = keys.f_max;
    config.pad_mode = keys.pad_mode;
    config.window = keys.window;
    config.normalize = keys.normalize;
    return config;
}

// Reads each table that the file holds into `config`, sized from its
// settings (checked first with mel_frontend_config_check); an absent table
// leaves the computed one. AURALIS_STATUS_GGUF_LOAD_ERROR, logged and led by
// `tag`, for bad settings or a table that is not F32, has another size or
// cannot be read.
auralis_status read_optional_mel_tables(const ModelFile& file, const char* tag, MelFrontendConfig& config);

}  // namespace auralis
