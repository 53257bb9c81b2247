// Q8_0 weights widened to F16 once at load: the graph's products then run
// on F16 weights with F32 accumulation. Large tensors are converted by
// several workers, each on its own range of blocks.
#pragma once

#include <ggml.h>

#include <cstddef>
#include <cstdint>

#include "auralis.h"

namespace auralis::ecapa_tdnn {

// Workers for a tensor of `blocks` Q8_0 blocks: one per 64 blocks once there
// are at least 128, at most cpu_thread_budget(8).
int32_t q8_0_worker_count(int64_t blocks);

// Converts `blocks` Q8_0 blocks to F16 on `workers` workers (worker w takes
// blocks [w B / P, (w + 1) B / P)). 8 after logging when a worker fails or
// cannot start; the output is then not to be used.
auralis_status widen_q8_0(const void* q8, int64_t blocks, int32_t workers, ggml_fp16_t* out);

// Turns every Q8_0 descriptor of the context into F16 (type and strides);
// returns how many it changed.
int32_t widen_q8_0_descriptors(ggml_context* ctx);

}  // namespace auralis::ecapa_tdnn
