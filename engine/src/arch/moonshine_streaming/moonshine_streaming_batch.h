// The Moonshine Streaming batched run. On a graphics device the clips are
// encoded and adapted one after another and then decoded together in lock
// step, one batched decoder step per position for the whole batch, with a
// self-attention window that doubles as the positions grow; elsewhere (and
// while tensors are dumped) each clip goes through the offline run.
#pragma once

#include <cstdint>

#include "auralis.h"

struct auralis_session;

namespace auralis {

// The self-attention window the lockstep decode starts with for a cap of K
// positions: 64, or the largest power of two not above a smaller K.
int32_t moonshine_streaming_first_window(int32_t K);

// The run_batch hook: one result per clip in the session's batch results
// (a fresh list each call); 1 for bad arguments, 13 when aborted.
auralis_status moonshine_streaming_run_batch(auralis_session* session, const float* const* clips, const int32_t* counts,
                                             int32_t n, const auralis_run_params* params);

}  // namespace auralis
