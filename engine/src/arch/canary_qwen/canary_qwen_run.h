// The run hook of Canary-Qwen: one clip from samples to text. The log-mel
// front end, the encoder and projection, the ChatML prefill with the audio
// embeddings in place, then greedy decoding one token at a time within the
// context and generation budgets, under the repetition guard.
#pragma once

#include "auralis.h"
#include "runtime/session.h"

namespace auralis {

// The run parameters change nothing: the model advertises no optional
// feature. 17 when the prompt leaves no room for output; 18 or 19 with a
// partial transcript.
auralis_status canary_qwen_run(auralis_session* session, const float* samples, int32_t n_samples,
                               const auralis_run_params* params);

}  // namespace auralis
