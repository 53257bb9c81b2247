// The batched run hook: several clips with the same run parameters, each
// phase one graph for all of them, or clip by clip through the single run
// when the batched graphs cannot serve the batch.
#pragma once

#include <cstdint>

#include "auralis.h"

namespace auralis {

// One record per clip in input order in the session's batch results; 0
// once the batch was processed (each clip's status in its record), 1 for
// bad arguments, 10 or 4 for a language hint that cannot be built, 13 when
// aborted, 4, 7 or 8 for a graph or cache failure (nothing appended then).
auralis_status qwen3_asr_run_batch(auralis_session* session, const float* const* samples, const int32_t* counts,
                                   int32_t n_clips, const auralis_run_params* params);

namespace qwen3_asr {

// The clips one by one through qwen3_asr_run (run_batch_list's rules).
auralis_status run_batch_serial(auralis_session* session, const float* const* samples, const int32_t* counts,
                                int32_t n_clips, const auralis_run_params* params);

}  // namespace qwen3_asr

}  // namespace auralis
