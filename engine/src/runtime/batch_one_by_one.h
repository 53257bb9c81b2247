// The serial form of a batched run: every clip through the architecture's
// own single run, with the batch's run parameters.
#pragma once

#include <cstdint>

#include "auralis.h"
#include "runtime/arch_ops.h"

namespace auralis {

// True when a batch names a session with a model, both arrays and at least
// one clip; the hook still checks what its model needs.
bool batch_arguments_present(const auralis_session* session, const float* const* samples, const int32_t* counts,
                             int32_t n_clips);

// run_batch_list with `run` for every clip; its status.
auralis_status run_clips_one_by_one(auralis_session* session, const float* const* samples, const int32_t* counts,
                                    int32_t n_clips, const auralis_run_params* params, RunHook run);

}  // namespace auralis
