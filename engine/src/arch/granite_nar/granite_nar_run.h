// The run hook of Granite NAR: front end and encoder with the first-pass
// hypothesis, projector, refinement pass, and the result of one clip (its
// text and one segment spanning the clip).
#pragma once

#include <cstdint>

#include "auralis.h"

struct auralis_session;

namespace auralis::granite_nar {

auralis_status granite_nar_run(auralis_session* session, const float* samples, int32_t n_samples,
                               const auralis_run_params* params);

}  // namespace auralis::granite_nar
