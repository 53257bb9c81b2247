// The ChatML prompt of every run, tokenized once at load: a user turn that
// asks for a transcript of the audio that follows, then an open assistant
// turn. The audio placeholders stand between the two halves, one per
// encoder frame:
//   <|im_start|>user\nTranscribe the following: [audio]<|im_end|>\n<|im_start|>assistant\n
#pragma once

#include "arch/canary_qwen/canary_qwen_model.h"
#include "auralis.h"

namespace auralis::canary_qwen {

// Fills model.prefix_ids and model.suffix_ids from the chat-template tokens found at
// load. 4 when the tokenizer cannot encode; else the encoder's status.
auralis_status canary_qwen_chat_prompt(CanaryQwenModel& model);

// The whole prompt of a clip of n_audio encoder frames.
std::vector<int32_t> prompt_ids(const CanaryQwenModel& model, int32_t n_audio);

// The token count of the prompt without its audio placeholders.
int32_t prompt_tokens(const CanaryQwenModel& model);

// A run's context: the session's cap when below the model's positions.
int32_t context_size(const CanaryQwenSession& session, const CanaryQwenModel& model);

// 17 after the input-too-long line (led by `op`, naming clip `clip` of a
// batch when it is 0 or more) when the encoder frames a clip of n_samples
// samples gives and the prompt leave no room for output within n_ctx. Known
// from the count, so the clip is refused before its front end.
auralis_status check_clip_fits(const CanaryQwenModel& model, int32_t n_samples, int32_t n_ctx, const char* op,
                               int32_t clip = -1);

}  // namespace auralis::canary_qwen
