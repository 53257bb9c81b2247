// The token material of a Whisper decoder prompt: the transcript prefix,
// the caller's prompt (a glossary of the run's vocabulary and its context,
// or the extension's initial_prompt / prompt_tokens), the language token,
// and each window's prompt, led by the previous text of earlier windows.
// Every source refuses ids from the end of text up (special and timestamp
// tokens).
#pragma once

#include <cstdint>
#include <vector>

#include "arch/whisper/whisper_model.h"
#include "auralis.h"

namespace auralis::whisper {

// The tokenizer's end of text, 50257 when it names none.
int32_t whisper_eot(const WhisperModel& model);

// prev_sot_token_id, else the id of "<|startofprev|>" (−1 when absent).
int32_t whisper_prev_token_id(const WhisperModel& model);

// The ids of " " + the trimmed text; none for no or blank text.
auralis_status whisper_prefix_tokens(const WhisperModel& model, const char* text, std::vector<int32_t>& out);

// The extension's prompt: its prompt_tokens (given and n > 0; each a text
// id, never led by start-of-previous), else its encoded initial_prompt.
auralis_status whisper_extension_prompt(const WhisperModel& model, const auralis_whisper_run_ext& ext,
                                        int32_t prev_id, std::vector<int32_t>& out);

// The run's vocabulary and context prompt as " Glossary: a, b" and the
// context's last tokens, within `budget`.
auralis_status glossary_prompt(const WhisperModel& model, const auralis_run_params& params, int32_t budget,
                               int32_t eot, std::vector<int32_t>& out);

// The caller prompt for one budget: the glossary when the run carries a
// vocabulary or context prompt, else the extension prompt's last ids.
auralis_status whisper_prompt_tokens(const auralis_run_params& params, int32_t prev_id, const WhisperModel& model,
                                     int32_t eot, const std::vector<int32_t>& extension_prompt, int32_t budget,
                                     std::vector<int32_t>& out);

// The language token of a code (−1 for no code; English-only models take
// "en" and carry no token). 1 after a line for a code the model lacks.
auralis_status whisper_language_token(const WhisperModel& model, const char* code, int32_t* token);

// Everything a window's decoder prompt is made of.
struct PromptParts {
    int32_t prev_id = -1;
    bool all_segments = false;
    int32_t budget = 0;
    int32_t timestamp_begin = 0;
    int32_t n_vocab = 0;
    int32_t sot = 0;
    int32_t language = -1;  // −1: no language and task tokens
    int32_t task = -1;
    int32_t no_timestamps = -1;  // −1: timestamps are decoded
    const std::vector<int32_t>* first_prompt = nullptr;
    const std::vector<int32_t>* later_prompt = nullptr;
    const std::vector<int32_t>* prefix = nullptr;
};

struct DecoderPrompt {
    std::vector<int32_t> tokens;
    int32_t sot_index = 0;  // the length of the previous-text part
};

DecoderPrompt whisper_decoder_prompt(const PromptParts& parts, const std::vector<std::vector<int32_t>>& history,
                                     bool first_window, bool conditioning);

}  // namespace auralis::whisper
