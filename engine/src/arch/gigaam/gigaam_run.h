// The run hook of GigaAM: one clip's log-mel features, its encoder states
// (in one pass, or window by window for long audio, stitched), and the
// head's decoding into the session's result. The run parameters make no
// difference to GigaAM.
#pragma once

#include <cstdint>

#include "auralis.h"

struct auralis_session;

namespace auralis::gigaam {

// A session whose model has its backends.
bool gigaam_session_ready(const auralis_session* session);

auralis_status gigaam_run(auralis_session* session, const float* samples, int32_t n_samples,
                          const auralis_run_params* params);

}  // namespace auralis::gigaam
