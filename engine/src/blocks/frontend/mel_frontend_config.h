// Settings of the log-mel front end and where a model file gives them. Every
// loader starts from the defaults below, overwrites fields from the file's
// stt.frontend.* keys (frontend_keys.h) and its optional tables,
// "frontend.mel_filterbank" (num_mels rows of n_fft / 2 + 1 weights) and
// "frontend.window" (win_length values), checks the result with
// mel_frontend_config_check and then builds one MelFrontend. The front end
// is deterministic: there is no dither setting.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "auralis.h"
#include "blocks/frontend/frontend_keys.h"
#include "gguf.h"
#include "runtime/model_file.h"

namespace auralis {

struct MelFrontendConfig {
    int32_t sample_rate = 16000;  // of the input and of the filterbank's frequency axis
    int32_t num_mels = 128;       // mel bands = feature rows
    int32_t n_fft = 512;          // transform length in samples
    int32_t win_length = 400;     // analysis window length, at most n_fft
    int32_t hop_length = 160;     // frame step in samples
    float pre_emphasis = 0.97f;   // 0 switches it off
    float f_min = 0.0f;           // lowest filterbank frequency in Hz
    float f_max = 8000.0f;        // highest filterbank frequency in Hz
    // "reflect", "constant" or "none"; any other text behaves as "reflect".
    std::string pad_mode = "reflect";
    // "hann_periodic", "hamming_periodic", anything else: symmetric Hann.
    std::string window = "hann_symmetric";
    // "none", "per_utterance", "global", "sentence_mean"; anything else:
    // per-feature normalisation.
    std::string normalize = "per_feature";
    float global_log_mel_max = 1.5f;  // fixed maximum of the "global" normalisation
    // A ready filterbank: num_mels rows of n_fft/2 + 1 weights, row-major.
    // Empty: computed (Slaney scale, Slaney area normalisation).
    std::vector<float> mel_filterbank;
    float log_clamp_min = 0.0f;  // when positive, the floor of the mel energy before the logarithm
    float top_db = 0.0f;         // when positive, the dynamic range kept by "sentence_mean"
    // A ready analysis window of win_length values. Empty: computed.
    std::vector<float> window_values;
    // With padding, count ceil(n / hop) frames instead of n / hop + 1.
    bool frame_count_ceil = false;
};

// The longest transform, and the most a transform may exceed its window by:
// the window, the filterbank and every frame's work grow with n_fft, which no
// tensor of a model file checks.
inline constexpr int32_t kMelMaxFft = 65536;
inline constexpr int32_t kMelMaxFftPerWindow = 4;

// Refuses settings the front end cannot be built from: a dimension that is
// not positive, a window longer than the transform, a transform longer than
// kMelMaxFft or than kMelMaxFftPerWindow windows, bands or work past the
// front-end ceilings (frontend_limits.h), a computed filterbank
// whose band is empty or inverted (f_min >= f_max), a ready filterbank of the
// wrong size. Logs "<tag>: ..." naming the setting and returns
// AURALIS_STATUS_GGUF_LOAD_ERROR, the status of a bad model file.
auralis_status mel_frontend_config_check(const MelFrontendConfig& config, const char* tag);

// The defaults with the sizes, pre_emphasis, f_min, f_max, pad_mode, window
// and normalize of `keys`.
MelFrontendConfig mel_config_from_keys(const FrontendKeys& keys);

// Overwrites the fields of `config` whose keys the file holds: the sizes
// (signed or unsigned 32-bit, within the front ends' ceilings),
// pre_emphasis, f_min, f_max, global_log_mel_max, log_clamp_min, top_db
// (finite reals), pad_mode, window and normalize; an absent key keeps the
// field. Then checks the result with mel_frontend_config_check. A loader
// that fixes a field whatever the file says sets it afterwards and checks
// the record again. Every refusal logs its line led by `tag` and returns
// AURALIS_STATUS_GGUF_LOAD_ERROR.
auralis_status read_mel_frontend_config(const gguf_context* ctx, const char* tag, MelFrontendConfig& config);

// Reads each table that the file holds into `config`, sized from its
// settings (checked first with mel_frontend_config_check); an absent table
// leaves the computed one. AURALIS_STATUS_GGUF_LOAD_ERROR, logged and led by
// `tag`, for bad settings or a table that is not F32, has another size or
// cannot be read.
auralis_status read_optional_mel_tables(const ModelFile& file, const char* tag, MelFrontendConfig& config);

}  // namespace auralis
