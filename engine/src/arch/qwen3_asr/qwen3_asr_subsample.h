// The subsampling pass of the encoder: every chunk of a clip (or of a batch
// of clips) through the convolutions, in graphs of at most 512 chunks, so
// that the transformer graph that follows stays small.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/qwen3_asr/qwen3_asr_model.h"
#include "auralis.h"

namespace auralis::qwen3_asr {

// The scheduler's allocation call site of the subsample graphs.
inline constexpr int32_t kSubsampleSite = 589;

// Subsamples n_chunks chunk blocks (chunk_mel's layout) into `out`:
// n_chunks * chunk_tokens rows of d_model floats, chunk by chunk. The
// session's compute context and scheduler must exist. 4 when a graph cannot
// be built, 7 when it cannot be allocated, 8 when a computation fails (each
// after one line); `out` is then incomplete.
auralis_status subsample_all(QwenAsrSession& session, const QwenAsrModel& model, const std::vector<float>& chunks,
                             int32_t n_chunks, std::vector<float>& out);

}  // namespace auralis::qwen3_asr
