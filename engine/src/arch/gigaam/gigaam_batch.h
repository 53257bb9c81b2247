// The batched run of GigaAM: the clips' front ends in parallel, one encoder
// pass over the batch padded to its longest clip (padding masks only when
// the lengths differ) and each clip decoded over its own frames. A batch
// with a clip that gives no features, or one too long for a single pass,
// runs clip by clip.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <span>
#include <vector>

#include "arch/gigaam/gigaam_model.h"
#include "auralis.h"

struct auralis_session;

namespace auralis::gigaam {

// Writes to `mask` (innermost extent W, one row per clip) 1 for the first
// min(W, f_i) entries of row i and 0 after, f_i being clip i's mel frames
// halved (rounding up) once per stride-2 stage.
void gigaam_stage_masks(ggml_tensor* mask, int32_t stages, std::span<const int32_t> mel_frames);

// Encodes the clips' features (n_mels × frames[i] each) in one pass padded to
// the longest and decodes clip after clip into the session's batch results,
// the pass's encode and front-end times split evenly. The states stay in
// session.states (B × T' × d_model). A failing pass returns its status and
// leaves no batch results.
auralis_status gigaam_encode_batch(GigaamSession& session, const GigaamModel& model,
                                   const std::vector<std::vector<float>>& features, const std::vector<int32_t>& frames,
                                   int64_t frontend_us);

auralis_status gigaam_run_batch(auralis_session* session, const float* const* clips, const int32_t* counts,
                                int32_t n_clips, const auralis_run_params* params);

}  // namespace auralis::gigaam
