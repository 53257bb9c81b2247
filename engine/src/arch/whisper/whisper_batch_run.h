// The batched run of the Whisper architecture: every clip that fits one
// window is decoded together with the others, one row each of a shared
// one-token step graph, at the temperatures of the fallback list until each
// clip's attempt passes or counts as silence; longer clips, clips the batch
// cannot take and batches the batched decoder does not handle run clip by
// clip through whisper_run. One batch result per clip, in input order.
#pragma once

#include <cstdint>

#include "auralis.h"

namespace auralis::whisper {

// The batch hook. On 0 the session's batch results hold exactly n records,
// each with the clip's own status; 13 after an abort with none.
auralis_status whisper_run_batch(auralis_session* session, const float* const* clips, const int32_t* counts, int32_t n,
                                 const auralis_run_params* params);

}  // namespace auralis::whisper
