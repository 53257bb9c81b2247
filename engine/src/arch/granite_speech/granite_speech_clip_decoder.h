// The language-model half of one Granite clip: the prompt with the clip's
// audio embeddings in its slots prefilled into the session's cache, and the
// greedy steps after it.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/granite_speech/granite_speech_model.h"
#include "arch/granite_speech/granite_speech_prompt.h"
#include "auralis.h"

namespace auralis::granite {

// The context a run may fill: the session's cap when it is below the
// model's positions.
int32_t granite_context_limit(const GraniteSession& session, const GraniteModel& model);

// 17 after the input-too-long line (led by `op`, naming clip `clip` of a
// batch when it is 0 or more) when the prompt with n_audio audio slots
// leaves no room for output within `limit`.
auralis_status granite_check_clip_fits(const GranitePrompt& prompt, int32_t n_audio, int32_t limit, const char* op,
                                       int32_t clip = -1);

// Decodes the prompt around the session's audio embeddings: `tokens`
// receives every generated token, a final end-of-text included, and the
// session's truncation and repetition flags tell why a decode without one
// stopped. 17 when the prompt leaves no room for output within `limit`; the
// statuses of the cache, the graphs and the steps (7, 4, 8) and 13 on abort.
auralis_status granite_decode_clip(GraniteSession& session, const GraniteModel& model, const GranitePrompt& prompt,
                                   const auralis_run_params* params, int32_t limit, std::vector<int32_t>& tokens);

}  // namespace auralis::granite
