// What a run measures of its phases, in microseconds, for the session's
// timings and the AURALIS_PERF_DEBUG breakdown.
#pragma once

#include <cstdint>

namespace auralis::qwen3_asr {

struct RunTimings {
    int64_t mel = 0;
    int64_t subsample = 0;        // the subsample pass
    int64_t enc_build = 0;        // context, scheduler, graph, allocation, uploads (no subsample)
    int64_t enc_compute = 0;      // the encoder graph's computation
    int64_t enc_d2h = 0;          // reading the embeddings back
    int64_t enc_floats = 0;       // floats read back
    int64_t prefill_build = 0;    // prompt, cache, graph, allocation, uploads
    int64_t prefill_compute = 0;  // the prefill computation
    int64_t prefill_logits = 0;   // logits read back and their argmax
    int64_t step_loop = 0;        // the whole decode loop
    int64_t step_build = 0;       // the step graph's context, build and allocation
    int64_t step_set = 0;         // per-step uploads, summed
    int64_t step_compute = 0;     // per-step computations, summed
    int64_t step_get = 0;         // per-step read-backs, summed
    int32_t steps = 0;
};

}  // namespace auralis::qwen3_asr
