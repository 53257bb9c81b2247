// The run hook: one clip of 16 kHz samples through the front end, the
// chunked encoder, the ChatML prompt with the audio embeddings in place of
// its placeholders, the prefill and the greedy decode, into the session's
// result.
#pragma once

#include <cstdint>

#include "auralis.h"

namespace auralis {

// 0, or 18 / 19 with a partial result kept; any other status leaves no
// result.
auralis_status qwen3_asr_run(auralis_session* session, const float* samples, int32_t n_samples,
                             const auralis_run_params* params);

}  // namespace auralis
