// The prompts of a Voxtral run: the transcription request with its optional
// language hint, the free-text instruction (a translation is one), the
// choice between them, and the context check and generation budget.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/voxtral/voxtral_model.h"
#include "auralis.h"

namespace auralis::voxtral {

// Positions the prompt must leave free, and the least a transcription may
// generate.
inline constexpr int32_t kGenerationReserve = 448;

// True with the instruction text in `out` when the run asks for the
// instruction prompt (a translation, or an instruction with a prompt text);
// false for the transcription prompt, `out` untouched.
bool translate_instruction(const auralis_run_params* params, std::string& out);

// bos [INST] [BEGIN_AUDIO], n_audio placeholders, [/INST], "lang:<code>"
// when a language is given, [TRANSCRIBE].
auralis_status encode_language(const VoxtralModel& model, const char* language, int32_t n_audio,
                               std::vector<int32_t>& tokens, int32_t& n_prefix, int32_t& n_suffix);

// bos [INST] [BEGIN_AUDIO], n_audio placeholders, the instruction, [/INST].
// 1 when the instruction holds a control token of the vocabulary.
auralis_status encode_instruction(const VoxtralModel& model, const std::string& instruction, int32_t n_audio,
                                  std::vector<int32_t>& tokens, int32_t& n_prefix, int32_t& n_suffix);

// The prompt a run asks for, decided once for all its clips.
struct PromptChoice {
    bool instruction = false;  // the instruction prompt with `text`; else the transcription prompt
    std::string text;
    const char* language = nullptr;  // the transcription's hint, when given
};

PromptChoice choose_prompt(const auralis_run_params* params);

// The chosen prompt around n_audio placeholders (encode_instruction or
// encode_language).
auralis_status encode_prompt(const VoxtralModel& model, const PromptChoice& choice, int32_t n_audio,
                             std::vector<int32_t>& tokens, int32_t& n_prefix, int32_t& n_suffix);

// The run's context: max_position_embeddings, lowered to the session's
// n_ctx when that is positive and smaller.
int32_t context_limit(const VoxtralModel& model, int32_t session_n_ctx);

// 17 after the input-too-long line, led by `op` and naming clip `clip` of
// a batch when it is 0 or more (see refused_input), when a prompt of T
// tokens (n_audio of them audio) leaves fewer than the reserve of `limit`
// positions.
auralis_status check_fits(int32_t T, int32_t n_audio, int32_t limit, const char* op = kRunPrefix, int32_t clip = -1);

// The same from a clip's sample count, before any of it is encoded, for the
// shortest prompt (an empty instruction): its audio tokens and 4 more.
auralis_status check_audio_fits(const VoxtralModel& model, int32_t n_samples, int32_t limit,
                                const char* op = kRunPrefix, int32_t clip = -1);

// Tokens a transcription or translation may generate: max(reserve, n_audio),
// at most what the context leaves, at least 0.
int32_t transcription_budget(int32_t T, int32_t n_audio, int32_t limit);

}  // namespace auralis::voxtral
