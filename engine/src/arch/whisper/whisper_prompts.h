// The token material of a Whisper decoder prompt: the start-of-previous-text
// id, the caller prompt (the run's vocabulary and context as a glossary, or
// the extension's initial_prompt or prompt_tokens), the transcript prefix,
// the language token, and each window's prompt of previous text, start of
// transcript, language, task, no-timestamps and first-window prefix. Every
// source refuses ids from eot on (special and timestamp tokens).
#pragma once

#include <cstdint>
#include <vector>

#include "arch/whisper/whisper_model.h"
#include "auralis.h"

namespace auralis::whisper {

// The tokenizer's end id, or kDefaultEot when it has none.
int32_t whisper_eot(const WhisperModel& model);

// prev_sot_token_id, else the id of "<|startofprev|>", else -1.
int32_t startofprev_id(const WhisperModel& model);

// B: max_prompt_tokens when above 0, else dec_max_target_positions / 2 - 1.
int32_t prompt_budget(const WhisperModel& model, int32_t max_prompt_tokens);

// The ids of " " + the trimmed prefix (none for no or a blank text); a
// control token written out or an id from eot on is refused.
auralis_status whisper_prefix_tokens(const WhisperModel& model, const char* text, std::vector<int32_t>& out);

// The extension's prompt: prompt_tokens when given (refused when the first
// is the start-of-previous-text id or any lies outside 0 .. eot - 1), else
// " " + the trimmed initial_prompt encoded (refused when it names a special
// token), else none.
auralis_status extension_prompt(const WhisperModel& model, const auralis_whisper_run_ext& ext, int32_t startofprev,
                                int32_t eot, std::vector<int32_t>& out);

// " Glossary: " and the run's vocabulary terms joined by ", ", then the end
// of " " + its trimmed context prompt, within `budget` tokens.
auralis_status glossary_prompt(const WhisperModel& model, const auralis_run_params& params, int32_t budget, int32_t eot,
                               std::vector<int32_t>& out);

// The caller prompt for one budget: the glossary prompt when the run has a
// vocabulary or a context prompt, else the last `budget` ids of the
// extension prompt.
auralis_status whisper_prompt_tokens(const auralis_run_params& params, int32_t startofprev, const WhisperModel& model,
                                     int32_t eot, const std::vector<int32_t>& ext_prompt, int32_t budget,
                                     std::vector<int32_t>& out);

// The language token of a code: -1 for none; a multilingual model's token
// of that code; nothing but "en" (no token) on other models.
auralis_status whisper_language_token(const WhisperModel& model, const char* language, int32_t* token);

// What a window's decoder prompt is made of.
struct PromptPlan {
    int32_t startofprev = -1;
    int32_t budget = 0;
    bool all_segments = false;  // prompt_condition ALL_SEGMENTS
    bool conditioning = false;  // this window carries previous text
    bool first_window = false;
    const std::vector<int32_t>* caller = nullptr;  // the caller prompt of this window
    const std::vector<std::vector<int32_t>>* history = nullptr;
    int32_t timestamp_begin = 0;
    int32_t n_vocab = 0;
    int32_t sot = 0;
    int32_t language = -1;                         // -1: none
    int32_t task = -1;                             // -1: none
    int32_t no_timestamps = -1;                    // -1: timestamps wanted
    const std::vector<int32_t>* prefix = nullptr;  // the first window's transcript prefix
};

// The decoder prompt; *sot_index receives the position of the start of
// transcript (the length of the previous text).
std::vector<int32_t> decoder_prompt(const PromptPlan& plan, int32_t* sot_index);

}  // namespace auralis::whisper
