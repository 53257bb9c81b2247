// The encoder and perception projection of one clip's features, on the
// session's scheduler and position table.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/canary_qwen/canary_qwen_model.h"
#include "auralis.h"

namespace auralis::canary_qwen {

// The audio embeddings (hidden floats per encoder frame) of `frames`
// band-major feature frames; the compute time is added to encode_us. 4 for
// no frames or a graph that cannot be built, 7 when a context or the graph
// cannot be allocated, 8 for a failed computation.
auralis_status canary_qwen_encode(CanaryQwenSession& session, const CanaryQwenModel& model,
                                  const std::vector<float>& mel, int32_t frames, std::vector<float>& audio,
                                  int64_t& encode_us);

}  // namespace auralis::canary_qwen
