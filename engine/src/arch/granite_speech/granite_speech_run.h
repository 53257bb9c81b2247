// The run hook of Granite speech: one clip through the front end, the
// encoder and the projector, into the prompt's audio slots, then a greedy
// decode of the language model until end-of-text, the generation budget or
// a repetition; the decoded text becomes the session's result.
#pragma once

#include <cstdint>

#include "auralis.h"

namespace auralis::granite {

// 1 for bad input, a foreign status of the front end, the graphs or the
// cache (4, 7, 8, 13, 17, 21); 18 or 19 keep a partial text.
auralis_status granite_run(auralis_session* session, const float* samples, int32_t n_samples,
                           const auralis_run_params* params);

}  // namespace auralis::granite
