// The batched run hook: several clips with the same run parameters, every
// window of every clip in one encoder graph, all prompts in one prefill and
// all sequences decoded together; clip by clip through the single run when
// the batched graphs cannot serve the batch.
#pragma once

#include <cstdint>

#include "auralis.h"

namespace auralis {

// One record per clip in input order in the session's batch results; 0
// once the batch was processed (each clip's status in its record), 1 for
// bad arguments, 13 when aborted, 4, 7 or 8 for a graph, context or cache
// failure (nothing appended then).
auralis_status voxtral_run_batch(auralis_session* session, const float* const* pcm, const int32_t* n_samples,
                                 int32_t n_clips, const auralis_run_params* params);

}  // namespace auralis
