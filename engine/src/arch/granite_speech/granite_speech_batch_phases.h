// What a Granite batch keeps of each clip between its phases, and the
// batched decode of the clips that are still in the batch.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/granite_speech/granite_speech_model.h"
#include "auralis.h"
#include "family/audio_llm/lm_batched_clips.h"

namespace auralis::granite {

// One element per clip, in input order; the prompts are the prefix ids,
// n_audio zeros and the suffix ids.
using BatchClips = LmBatchedClips;

// Wall times of the phases, in microseconds.
struct BatchTimings {
    int64_t frontend = 0;
    int64_t encode = 0;
    int64_t prefill = 0;
    int64_t steps = 0;
    int32_t step_count = 0;
};

// The live clips' prompts (all of one prefix length `prefix`) prefilled
// into the session's batched cache of n_kv positions, then decoded at most
// `budget` tokens each into clips.tokens; `stop_reasons` receives why each
// clip stopped. 7 when the cache or a context cannot be had, 4 for a graph
// that cannot be built, 8 for a failed computation, 13 when aborted.
auralis_status decode_batch(GraniteSession& session, const GraniteModel& model, int32_t prefix, int32_t n_kv,
                            int32_t budget, BatchClips& clips, std::vector<uint8_t>& stop_reasons,
                            BatchTimings& timings);

}  // namespace auralis::granite
