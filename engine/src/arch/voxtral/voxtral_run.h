// The run hook: features of the padded clip, every window encoded, the
// prompt prefilled in one graph or in chunks, and a greedy decode whose
// cache grows while it runs.
#pragma once

#include <cstdint>

#include "auralis.h"

namespace auralis {

auralis_status voxtral_run(auralis_session* session, const float* pcm, int32_t n_samples,
                           const auralis_run_params* params);

}  // namespace auralis
