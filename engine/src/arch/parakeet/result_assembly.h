// Turns the decoded tokens of one Parakeet utterance into the session's
// result: tokens with millisecond times, words, one segment, the text and
// the raw text, honouring include_special_tokens and the requested
// timestamp granularity.
#pragma once

#include <string>
#include <vector>

#include "arch/parakeet/greedy_loops.h"
#include "auralis.h"
#include "runtime/session.h"
#include "text/tokenizer.h"

namespace auralis {

// A vocabulary piece of the form <ll-CC>: '<', 2 or 3 lowercase ASCII
// letters, '-', 2 to 4 ASCII letters, '>'.
bool is_locale_tag(const std::string& piece);

// Fills the session's result from `decoded`. The caller has cleared the
// result before the run. Never fails.
auralis_status parakeet_result_assembly(auralis_session& session, const Tokenizer& tokenizer,
                                        const std::vector<DecodedToken>& decoded, double ms_per_frame,
                                        const auralis_run_params& params);

}  // namespace auralis
