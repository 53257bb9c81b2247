// The batched run of Granite 5 CTC: the clips' front ends in parallel, one
// encoder graph over the batch padded to its longest clip (with per-level
// masks when the lengths differ), and each clip decoded over its own
// frames. When a clip gives no features or the batch does not encode, every
// clip runs alone.
#pragma once

#include <cstdint>

#include "auralis.h"

struct auralis_session;

namespace auralis::granite5_ctc {

auralis_status granite5_ctc_run_batch(auralis_session* session, const float* const* clips, const int32_t* counts,
                                      int32_t n_clips, const auralis_run_params* params);

}  // namespace auralis::granite5_ctc
