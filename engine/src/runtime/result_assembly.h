// Turns the tokens a decoder emitted for one utterance of a SentencePiece
// model into the session's result: tokens with millisecond times, words
// (a word starts at each piece that begins with U+2581), one segment, the
// text and the raw text, honouring include_special_tokens and the requested
// timestamp granularity.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "auralis.h"
#include "runtime/session.h"
#include "text/tokenizer.h"

namespace auralis {

// One emitted token: vocabulary id, confidence, the encoder frame it was
// emitted at (from the start of the utterance) and its duration in frames.
struct DecodedToken {
    int32_t id = 0;
    float confidence = 0.0f;
    int32_t frame = 0;
    int32_t duration = 1;
};

// A vocabulary piece of the form <ll-CC>: '<', 2 or 3 lowercase ASCII
// letters, '-', 2 to 4 ASCII letters, '>'.
bool is_locale_tag(const std::string& piece);

// Whether a token is left out of the tokens, words and text unless special
// tokens are asked for: a special token or a locale tag.
bool is_hidden_token(const Tokenizer& tokenizer, int32_t id);

// Single spaces between words, none at either end.
std::string collapse_spaces(const std::string& text);

// The granularity rule on a filled result (every segment): NONE keeps only
// the segments' texts; SEGMENT their times too; WORD drops the tokens and
// the token indices; TOKEN keeps everything.
void apply_granularity(auralis_session& session, int32_t granularity);

// The granularity rule for the requested level (AUTO: TOKEN), which the
// result then records as produced, and the result marked valid.
void settle_result(auralis_session& session, int32_t requested);

// One emitted token as a result token of segment 0 and no word yet, its
// times from frames of `ms_per_frame` milliseconds.
auralis_token timed_token(const Tokenizer& tokenizer, const DecodedToken& decoded, double ms_per_frame);

// Fills the session's result from `decoded`, frames of `ms_per_frame`
// milliseconds. Special tokens and locale tags are left out of the tokens,
// words and text (unless include_special_tokens), never out of the raw text.
// The caller has cleared the result before the run. Never fails.
auralis_status assemble_result(auralis_session& session, const Tokenizer& tokenizer,
                               const std::vector<DecodedToken>& decoded, double ms_per_frame,
                               const auralis_run_params& params);

}  // namespace auralis
