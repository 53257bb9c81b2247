// The ChatML prompt of a run and the reading of its answer. The prompt is
// a system turn (the caller's vocabulary terms and context), a user turn of
// audio placeholders between the audio start and end tokens, and an open
// assistant turn. Left alone the model answers "language <name>", the
// token "<asr_text>", then the transcript; a run that names a language
// writes that header itself (the language hint).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "arch/qwen3_asr/qwen3_asr_model.h"
#include "auralis.h"
#include "runtime/result.h"

namespace auralis::qwen3_asr {

struct Language {
    const char* code;
    const char* name;  // the English name the model writes in its header
};

// The languages of the header, searched in this order.
extern const Language kLanguages[30];

// Tokens of the prompt around the audio: 9 before it (the system turn and
// the user turn's opening), 6 after it.
inline constexpr int32_t kFixedPromptTokens = 15;

// The hint for a language code (exact, case-sensitive): "language <name>"
// encoded, then "<asr_text>". 1 for a null or empty code; 10 for a code
// not in kLanguages; 4 when the tokenizer cannot encode or lacks
// "<asr_text>"; else the encoder's status. `ids` is cleared first.
auralis_status language_hint(const Tokenizer& tokenizer, const char* code, std::vector<int32_t>& ids);

// The hint of the run's language when it names one: `requested` tells
// whether it does; the status is language_hint's (0 when none is named).
auralis_status requested_hint(const Tokenizer& tokenizer, const auralis_run_params* params, bool& requested,
                              std::vector<int32_t>& ids);

// The system turn's tokens: the vocabulary terms joined by spaces, then the
// context prompt (after one space when there are terms), fitted into
// `budget` tokens. No run parameters give no tokens.
auralis_status context_tokens(const Tokenizer& tokenizer, const auralis_run_params* params, int32_t budget,
                              std::vector<int32_t>& ids);

struct Prompt {
    std::vector<int32_t> ids;
    std::vector<int64_t> audio_positions;  // where the n_audio placeholders stand
    int32_t prefix = 0;                    // the first placeholder's position
    int32_t suffix = 0;                    // tokens after the last placeholder
};

// The whole prompt for n_audio placeholders; `hint` may be null.
Prompt build_prompt(const Hparams& hp, const ChatIds& chat, int32_t n_audio, const std::vector<int32_t>& system,
                    const std::vector<int32_t>* hint);

// What the model answered.
struct ParsedOutput {
    std::string raw;       // every generated token decoded
    std::string text;      // the transcript: what follows "<asr_text>"
    std::string language;  // the code of the header's language, when detected
};

// A final end-of-stream is dropped; the header's language is read only when
// the run named none.
ParsedOutput parse_output(const QwenAsrModel& model, const std::vector<int32_t>& ids, bool language_requested);

// The transcript as the session's result or a batch record: text, raw text,
// the language when detected, no timestamps, one segment over the clip.
template <class Result>
void write_result(Result& result, const ParsedOutput& output, int64_t clip_end_ms) {
    result.text = output.text;
    result.raw_text = output.raw;
    if (!output.language.empty()) result.language = output.language;
    result.timestamps = AURALIS_TIMESTAMPS_NONE;
    result.valid = true;
    auralis_segment segment;
    segment.text = output.text;
    segment.end_ms = clip_end_ms;
    result.segments.assign(1, segment);
}

}  // namespace auralis::qwen3_asr
