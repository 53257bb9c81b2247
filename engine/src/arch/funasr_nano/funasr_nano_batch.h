// The batched run hook of FunASR-Nano: the filterbanks of all clips side by
// side, the encoder and adaptor clip by clip, one batched prefill and
// batched greedy steps for every clip that fits, one record per clip. One
// clip, unfused attention, tensor dumps or hotwords that do not fit beside
// a clip's audio run the clips one by one instead.
#pragma once

#include <cstdint>

#include "auralis.h"
#include "runtime/session.h"

namespace auralis {

auralis_status funasr_nano_run_batch(auralis_session* session, const float* const* samples, const int32_t* counts,
                                     int32_t n_clips, const auralis_run_params* params);

}  // namespace auralis
