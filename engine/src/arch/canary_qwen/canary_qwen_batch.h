// The batched run hook of Canary-Qwen: the front ends of all clips side by
// side, the encoder clip by clip, one batched prefill and batched greedy
// steps for every clip that fits, one record per clip. One clip, unfused
// attention or tensor dumps run the clips one by one instead.
#pragma once

#include <cstdint>

#include "auralis.h"
#include "runtime/session.h"

namespace auralis {

auralis_status canary_qwen_run_batch(auralis_session* session, const float* const* samples, const int32_t* counts,
                                     int32_t n_clips, const auralis_run_params* params);

}  // namespace auralis
