// The decoder phases of a single-clip run: the prefill of the prompt with
// the session's audio embeddings in place of its placeholders, and the
// greedy decode on one step graph.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/qwen3_asr/qwen3_asr_model.h"
#include "arch/qwen3_asr/qwen3_asr_prompt.h"
#include "arch/qwen3_asr/qwen3_asr_timings.h"
#include "auralis.h"

namespace auralis::qwen3_asr {

// Prefills the prompt into the session's cache (which must hold it) and
// gives the argmax of the last position's logits. 4, 7 or 8 after one line.
auralis_status prefill_clip(QwenAsrSession& session, const QwenAsrModel& model, const Prompt& prompt, int32_t T_enc,
                            int32_t& first_token, RunTimings& timings);

// Decodes greedily after the prompt's T positions, at most `budget` tokens
// (the first included), into `tokens` (lm_greedy_decode's rules). 4, 7, 8
// or 13 after one line.
auralis_status decode_clip(QwenAsrSession& session, const QwenAsrModel& model, int32_t T, int32_t budget,
                           int32_t first_token, std::vector<int32_t>& tokens, RunTimings& timings);

}  // namespace auralis::qwen3_asr
