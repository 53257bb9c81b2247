// The encoder phase of a batched run, one graph for every clip: features
// side by side, one subsample pass, one masked encoder graph. The prompts,
// the padded prefill and the decode are the shared audio-LLM path's.
#pragma once

#include <cstdint>

#include "arch/qwen3_asr/qwen3_asr_model.h"
#include "auralis.h"
#include "family/audio_llm/lm_batched_clips.h"

namespace auralis::qwen3_asr {

// Wall times of the phases, in microseconds.
struct BatchTimings {
    int64_t mel = 0;
    int64_t encoder = 0;  // the subsample pass and the encoder graph's computation
    int64_t encode_pass = 0;
    int64_t prefill = 0;  // the prefill pass: build, allocation, computation and read-back
    int64_t steps = 0;
    int32_t step_count = 0;
};

// Features of every clip with samples, then the encoder for those that give
// chunks; each encoded clip's embeddings (output_dim floats a row) in
// clips.audio with their count in clips.n_audio. The clips encoded are
// marked live. Makes the session's compute context and scheduler. 4, 7 or 8
// for a graph that cannot be built, allocated or computed.
auralis_status encode_batch(QwenAsrSession& session, const QwenAsrModel& model, const float* const* samples,
                            const int32_t* counts, LmBatchedClips& clips, BatchTimings& timings);

}  // namespace auralis::qwen3_asr
