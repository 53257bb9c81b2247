// The stt.frontend.* keys of a model file as rows of a loader's key table:
// the sizes every front end stores, the log-mel settings most audio-LLM
// files store, and the window of the clip some of them state.
#pragma once

#include <cstdint>
#include <vector>

#include "blocks/frontend/mel_frontend_from_file.h"
#include "runtime/metadata_values.h"

namespace auralis {

// Where a loader keeps the five sizes every front end stores.
struct FrontendSizeFields {
    int32_t* num_mels;
    int32_t* sample_rate;
    int32_t* n_fft;
    int32_t* win_length;
    int32_t* hop_length;
};

// num_mels, sample_rate, n_fft, win_length and hop_length: required,
// unsigned 32-bit, within the front ends' ceilings (frontend_limits.h); the
// sample rate is left to the sample rate rule.
std::vector<RangedKey> frontend_size_rows(const FrontendSizeFields& sizes);

// Required: type, the sizes, window, normalize, dither, pre_emphasis, f_min,
// f_max (finite). Optional: pad_mode ("reflect"), mel_norm
// (`mel_norm_default`), center (true).
std::vector<RangedKey> mel_frontend_key_table(const char* mel_norm_default, MelFrontendKeys& keys);

// The clip window some files state: chunk_length (seconds), n_samples and
// nb_max_frames, each optional and unsigned; absent, a field keeps what it
// holds.
std::vector<RangedKey> frontend_window_rows(int32_t& chunk_length, int32_t& n_samples, int32_t& nb_max_frames);

}  // namespace auralis
