// The time conditioning that tells the decoder its delay: a sinusoidal
// embedding of the delay passes through each decoder layer's small ada
// network, and 1 plus its output rescales that layer's feed-forward norm
// weight. The delay is fixed for a run or a stream, so the rescaled weights
// of all layers are computed once, kept on the backend as `ada.scale_all`
// and reused until another delay is asked for.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/voxtral_realtime/voxtral_realtime_model.h"
#include "auralis.h"

namespace auralis::voxtral_realtime {

// The embedding of `delay` over `width` values: cos(f[i] * delay) at i and
// sin(f[i] * delay) at width / 2 + i for the width / 2 inverse frequencies
// f; an odd width leaves the last value 0.
std::vector<float> time_embedding(const std::vector<float>& inv_freq, int32_t width, int32_t delay);

// Gives the session's `ada.scale_all` the scales of `delay`, computing them
// only when it holds another delay or none. 7 when a context, buffer or the
// graph cannot be had; 8 when the scheduler cannot be made or the compute
// fails. A failure leaves the session without scales.
auralis_status ada_scale(Session& session, const Model& model, int32_t delay);

}  // namespace auralis::voxtral_realtime
