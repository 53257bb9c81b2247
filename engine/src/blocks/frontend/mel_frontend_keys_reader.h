// Reads the stt.frontend.* settings of a log-mel front end the way most
// architectures require them: type, the five sizes, window, normalisation,
// the four coefficients required; padding, centring and the filter norm
// optional.
#pragma once

#include <gguf.h>

#include "auralis.h"
#include "blocks/frontend/mel_frontend_from_file.h"

namespace auralis {

// Required: type, num_mels, sample_rate, n_fft, win_length, hop_length,
// window, normalize, dither, pre_emphasis, f_min, f_max. Optional: pad_mode
// ("reflect"), center (true), mel_norm ("slaney"). The first failure is
// logged by the typed readers under `tag` and returned (4).
auralis_status read_mel_frontend_keys(const gguf_context* meta, const char* tag, MelFrontendKeys& f);

}  // namespace auralis
