// The batched run of a Parakeet model: several clips in one call, one batch
// result per clip in the session. When every clip can be framed, their mel
// features are computed in parallel, one encoder graph runs over the
// zero-padded batch (padding masks keep each clip to its own frames) and each
// clip is decoded on its own from its valid frames. A batch with a missing
// clip, a clip the front end cannot frame, or a clip for the long-form road
// runs clip by clip instead. Runs are single-speaker.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/parakeet/parakeet_model.h"
#include "auralis.h"

namespace auralis {

// The run_batch hook. 1 for bad arguments (nothing stored); 13 when the
// abort callback stopped the batch (the results so far stay); otherwise 0
// with each clip's own status in its batch result, or the status of a
// batched encoder pass that failed before any clip was decoded.
auralis_status parakeet_run_batch(auralis_session* session, const float* const* clips, const int32_t* counts,
                                  int32_t n_clips, const auralis_run_params* params);

// The mel features of a batch: per clip n_mels rows of frames[i] values, its
// mel count and its sample count; the largest frame and mel counts; the
// time the front end took for all clips.
struct BatchFeatures {
    std::vector<std::vector<float>> mels;
    std::vector<int32_t> frames;
    std::vector<int32_t> mel_counts;
    std::vector<int32_t> samples;
    int32_t max_frames = 0;
    int32_t max_mels = 0;
    int64_t frontend_us = 0;
};

// One encoder pass over the padded batch, then the decode of each clip from
// its valid frames. The status of the pass when it fails (no batch result is
// stored then), else that of the clip-by-clip decode.
auralis_status parakeet_batch_encode(ParakeetSession& session, const ParakeetModel& model,
                                     const BatchFeatures& features, const auralis_run_params& params);

}  // namespace auralis
