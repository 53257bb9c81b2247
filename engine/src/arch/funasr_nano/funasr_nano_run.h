// The run hook of FunASR-Nano: filterbank, encoder, adaptor, prompt, prefill
// and greedy decode of one clip into plain text with one segment.
#pragma once

#include <cstdint>

#include "auralis.h"

namespace auralis {

auralis_status funasr_nano_run(auralis_session* session, const float* samples, int32_t n_samples,
                               const auralis_run_params* params);

}  // namespace auralis
