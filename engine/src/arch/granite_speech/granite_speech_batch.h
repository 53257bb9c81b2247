// The batch hook of Granite speech: the clips' front ends side by side,
// the encoder and projector clip by clip, then one batched prefill of every
// clip's prompt and one batched greedy decode; each clip gets its own
// record and status. A batch that cannot go together (soft-max attention,
// tensor dumps, one clip, keywords that no longer fit beside a clip) runs
// its clips one by one.
#pragma once

#include <cstdint>

#include "auralis.h"

namespace auralis::granite {

// 1 for bad arguments, 13 when aborted, the status of a shared phase that
// failed (4, 7, 8); else 0 with one record per clip.
auralis_status granite_run_batch(auralis_session* session, const float* const* samples, const int32_t* counts,
                                 int32_t n_clips, const auralis_run_params* params);

// The clips one by one through granite_run.
auralis_status granite_batch_fallback(auralis_session* session, const float* const* samples, const int32_t* counts,
                                      int32_t n_clips, const auralis_run_params* params);

}  // namespace auralis::granite
