// The two batch runners of the architectures' run_batch hooks. A hook does
// what it can for all clips at once, then finishes each clip with a per-clip
// function that leaves an ordinary run's result in the session; the runner
// loops over the clips, calls that function and keeps a snapshot of the
// session's result per clip in batch_results. Each runner call starts a
// fresh list, so one batch's results never mix with the previous batch's.
#pragma once

#include <cstdint>
#include <functional>

#include "auralis.h"

struct auralis_session;

namespace auralis {

// Finishes clip `index`, whose samples start at `samples`.
using StridedClipFn = std::function<auralis_status(int32_t index, const float* samples)>;
// Finishes one clip of `n_samples` samples.
using ListClipFn = std::function<auralis_status(const float* samples, int32_t n_samples)>;

// Clips laid out at a fixed stride: clip i starts at base + i * stride. The
// batch's encoder and front-end totals are shared evenly among the clips'
// results. Every clip's status is kept in its own result only: a failing
// clip does not end the batch. Returns 0, or AURALIS_STATUS_ABORTED when the
// session's abort callback stopped it before a clip.
auralis_status run_batch_strided(auralis_session* session, int32_t n_clips, const float* base, int64_t stride,
                                 int64_t total_encode_us, int64_t total_frontend_us, const StridedClipFn& finish_clip);

// Clips given as a list of sample pointers and counts. A missing clip (null
// samples or a count of 0 or less) is recorded as AURALIS_STATUS_INVALID_ARGUMENT
// and the batch goes on; a clip without a result keeps only its status. The
// session's truncated flag ends up telling whether any clip stopped early.
// Returns 0, or AURALIS_STATUS_ABORTED when the abort callback or a clip
// stopped the batch.
auralis_status run_batch_list(auralis_session* session, const float* const* samples, const int32_t* counts,
                              int32_t n_clips, const ListClipFn& finish_clip);

}  // namespace auralis
