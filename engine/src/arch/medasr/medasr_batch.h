// The batched run of MedASR: the clips' front ends in parallel, one encoder
// graph over the batch padded to its longest clip (with padding masks only
// when the lengths differ), and each clip decoded over its own frames. When
// a clip is missing or too short for one encoder frame, every clip runs
// alone.
#pragma once

#include <cstdint>

#include "auralis.h"

struct auralis_session;

namespace auralis::medasr {

auralis_status medasr_run_batch(auralis_session* session, const float* const* clips, const int32_t* counts,
                                int32_t n_clips, const auralis_run_params* params);

}  // namespace auralis::medasr
