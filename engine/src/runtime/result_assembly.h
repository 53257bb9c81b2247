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

// Fills the session's result from `decoded`, frames of `ms_per_frame`
// milliseconds. Special tokens and locale tags are left out of the tokens,
// words and text (unless include_special_tokens), never out of the raw text.
// The caller has cleared the result before the run. Never fails.
auralis_status assemble_result(auralis_session& session, const Tokenizer& tokenizer,
                               const std::vector<DecodedToken>& decoded, double ms_per_frame,
                               const auralis_run_params& params);

}  // namespace auralis
