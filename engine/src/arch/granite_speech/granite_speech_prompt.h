// The prompt of a Granite run: the ids before the audio slots and the ids
// after them. The instruction depends on the variant and the task (plain
// transcription, translation, word timestamps, speaker attribution), may
// carry the run's vocabulary as keywords, and sits in a role-tagged chat
// turn when the model has the role pieces, else in a plain "USER:" /
// "ASSISTANT:" frame.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/granite_speech/granite_speech_model.h"
#include "auralis.h"

namespace auralis::granite {

struct GranitePrompt {
    std::vector<int32_t> prefix;  // before the audio slots
    std::vector<int32_t> suffix;  // after them, ending with the transcript prefix's ids
};

// Builds the prompt for `params` (none: plain transcription). The keyword
// list is fitted into `vocab_budget` tokens; `vocab_tokens`, when given,
// receives the kept list's token count. Conflicting or unsupported asks
// give AURALIS_STATUS_INVALID_ARGUMENT after one line; tokenizer failures
// pass through.
auralis_status granite_build_prompt(const GraniteModel& model, const auralis_run_params* params, int32_t vocab_budget,
                                    GranitePrompt& out, int32_t* vocab_tokens = nullptr);

}  // namespace auralis::granite
