// The decode's timing lines under AURALIS_PERF_DEBUG: the step graph's
// operations, the prefill and the per-step times with their spread.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "family/audio_llm/lm_clip_steps.h"

namespace auralis::canary_qwen {

struct DecodeProfile {
    bool enabled = false;  // AURALIS_PERF_DEBUG
    int32_t T_prompt = 0;
    int32_t max_n_kv = 0;
    bool use_flash = false;
    int64_t prefill_us = 0;
    LmStepTimes steps;              // per-step compute times kept only when enabled
    std::vector<int64_t> per_step;  // the step computations, in order
};

// Reads the switch and, when it is on, points steps.per_step_compute at
// profile.per_step (room for 64 steps reserved).
void start_decode_profile(DecodeProfile& profile, int32_t T_prompt, int32_t max_n_kv, bool use_flash);

// "[profile_decode] step graph: n_nodes=..." and up to 12 operation counts.
void log_step_graph(const ggml_cgraph* graph);

// The totals and the spread of the per-step times; nothing when disabled.
void log_decode_profile(const DecodeProfile& profile);

}  // namespace auralis::canary_qwen
