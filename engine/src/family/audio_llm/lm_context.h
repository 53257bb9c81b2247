// The context arithmetic one-clip audio-LLMs share: the budget a model
// reports, the load-time check that the tokenizer and the decoder agree on
// the vocabulary, and the check a run makes before it prefills.
#pragma once

#include <cstdint>

#include "auralis.h"
#include "family/audio_llm/lm_session_kv.h"
#include "runtime/model.h"
#include "text/tokenizer.h"

namespace auralis {

// Prompt tokens every run spends besides the audio, and the tokens a run
// keeps free for its output.
constexpr int32_t kLmPromptOverheadTokens = 48;
constexpr int32_t kLmOutputReserveTokens = 256;

// Fills `budget` for a decoder of `context_tokens` positions whose audio
// tokens each cover `ms_per_token`.
void lm_context_budget(int32_t context_tokens, double ms_per_token, const LmKvShape& kv, ContextBudget& budget);

// 2 after "<tag>: tokenizer vocab (N) != decoder vocab_size (M)" or
// "<tag>: GGUF tokenizer has no eos_token_id".
auralis_status lm_check_vocabulary(const Tokenizer& vocabulary, int32_t decoder_vocab, const char* tag);

// The tokenizer's bos, eos and unknown ids, which prompts and outputs look
// up in the token embedding of `rows` rows (the value of `rows_key`), must
// be rows of it or absent: 4 after the line of check_id_below.
auralis_status lm_check_special_ids(const Tokenizer& vocabulary, int32_t rows, const char* rows_key, const char* tag);

// What the input-too-long line advises unless a model says more.
inline constexpr const char* kLmTooLongAdvice =
    "Shorten the audio (see auralis_capabilities.max_audio_ms) or split it into segments.";

// 17 after "<op>: input too long — ... (need N). <advice>" when `audio` +
// `prompt` tokens and the output reserve exceed `n_ctx` (op: "qwen3_asr
// run"). The line names clip `clip` of a batch when it is 0 or more
// ("<op>: utterance 2 too long — ...").
auralis_status lm_check_fits(int32_t n_ctx, int32_t audio, int32_t prompt, const char* op, int32_t clip = -1,
                             const char* advice = kLmTooLongAdvice);

}  // namespace auralis
