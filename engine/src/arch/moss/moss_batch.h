// The batched run hook of MOSS: the encoder clip by clip, one batched
// prefill and batched greedy steps for every clip that fits, one
// speaker-tagged record per clip. One clip, unfused attention, tensor
// dumps, a prompt longer than one prefill chunk or hotwords that need each
// clip's own budget run the clips one by one instead.
#pragma once

#include <cstdint>

#include "auralis.h"
#include "runtime/session.h"

namespace auralis {

auralis_status moss_run_batch(auralis_session* session, const float* const* samples, const int32_t* counts,
                              int32_t n_clips, const auralis_run_params* params);

// Every clip through moss_run with the batch's run parameters.
auralis_status moss_batch_fallback(auralis_session* session, const float* const* samples, const int32_t* counts,
                                   int32_t n_clips, const auralis_run_params* params);

}  // namespace auralis
