// The ChatML prompt of a run: a fixed system turn, a user turn of the
// optional hotword block, the transcription instruction and the audio
// placeholders, and an open assistant turn. The marker texts in the prompt
// are put in as their ids; the text between them is encoded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/funasr_nano/funasr_nano_model.h"
#include "auralis.h"
#include "text/prompt_budget.h"

namespace auralis::funasr_nano {

// The prompt tokens kept free of hotwords besides a clip's audio.
inline constexpr int32_t kHotwordOverhead = 304;

// Whether the run asks for normalised text: `itn` 1 no, 2 yes; otherwise
// (no parameters, 0 or another value) only the multilingual variant does.
bool funasr_nano_itn_enabled(const FunAsrNanoModel& model, const auralis_run_params* params);

// The hotword text, "语音转写" (with "成" and the language when one is
// given), "，不进行文本规整" without normalisation, then "：".
std::string funasr_nano_instruction(const std::string& hotwords, const char* language, bool itn);

// The run's vocabulary rendered as the hotword block and fitted into
// `budget` tokens (negative counts as 0), trimmed with a warning led by
// `tag`. 1 for a term holding a control token; the tokenizer's status
// otherwise.
auralis_status funasr_nano_hotword_context(const Tokenizer& tokenizer, const auralis_run_params* params, int32_t budget,
                                           const char* tag, PromptTokens& out);

// Appends the ids of `text`: each "<|im_start|>" and "<|im_end|>" as its id,
// the text between them encoded. An encoding failure returns its status
// with the ids appended so far.
auralis_status funasr_nano_chatml_tokens(const Tokenizer& tokenizer, const ChatMlIds& chat, const std::string& text,
                                         std::vector<int32_t>& ids);

// The whole prompt: the prefix (system turn, user turn opening and the
// instruction), T_audio placeholder ids 0, then the closing of the user turn
// and the opening of the assistant turn. A language holding a control token
// gives 1.
auralis_status funasr_nano_build_prompt(const Tokenizer& tokenizer, const ChatMlIds& chat, const std::string& hotwords,
                                        const char* language, bool itn, int32_t T_audio, std::vector<int32_t>& ids,
                                        int32_t& prefix_len);

// The audio tokens of a clip of n_samples samples, known from the count
// before its front end: 0 for a clip without a filterbank row.
int32_t funasr_nano_clip_audio_tokens(const FunAsrNanoModel& model, int32_t n_samples);

// funasr_nano_build_prompt for `T_audio` audio tokens, then 17 after the
// input-too-long line (led by `op`, naming clip `clip` of a batch when it is
// 0 or more) when the prompt leaves no room for output within `limit`.
auralis_status funasr_nano_fitted_prompt(const FunAsrNanoModel& model, const std::string& hotwords,
                                         const char* language, bool itn, int32_t T_audio, int32_t limit, const char* op,
                                         int32_t clip, std::vector<int32_t>& ids, int32_t& prefix_len);

// A run's context: the session's cap when it is below the model's
// positions.
int32_t funasr_nano_context_limit(const FunAsrNanoSession& session, const FunAsrNanoModel& model);

}  // namespace auralis::funasr_nano
