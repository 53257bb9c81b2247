// Reading the stt.frontend.* settings of a log-mel front end from a model
// file, in the form most audio-LLM files store them.
#pragma once

#include <gguf.h>

#include "auralis.h"
#include "blocks/frontend/mel_frontend_from_file.h"

namespace auralis {

// Required: type, num_mels, sample_rate, n_fft, win_length, hop_length
// (unsigned 32-bit), window, normalize, dither, pre_emphasis, f_min, f_max.
// Optional: pad_mode ("reflect"), mel_norm (`mel_norm_default`), center
// (true). 4 after the reader's line, led by `tag`, for the first key that is
// missing or of another type.
auralis_status read_mel_frontend_keys(const gguf_context* ctx, const char* tag, const char* mel_norm_default,
                                      MelFrontendKeys& keys);

}  // namespace auralis
