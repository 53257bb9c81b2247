// The greedy decode loop of one utterance, shared by every step path of the
// family (a fresh one-token pass per step, or one reusable step graph): it
// asks the abort callback before each step, stops at end-of-stream, at the
// generation budget, at the position cap or when the repetition guard fires,
// and leaves the generated tokens (never end-of-stream) and the session's
// truncated and repetition flags as the transcript needs them.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "auralis.h"
#include "runtime/session.h"

namespace auralis {

// One decoder step: feeds `token` at position `n_past` (its key and value go
// to that cache row) and stores the decoder's next token. A failure status
// ends the decode.
using GreedyStepFn = std::function<auralis_status(int32_t token, int32_t n_past, int32_t& next)>;

struct GreedyLimits {
    int32_t eos = -1;
    int32_t budget = 0;      // most tokens produced, the first token counted
    int32_t n_past = 0;      // positions the prompt filled
    int32_t cap = 0;         // positions the step path can hold
    const char* label = "";  // leads the warnings: "cohere run"
};

// Decodes from `first_token`, the prompt pass's answer. Returns 0 when the
// decode ended (end-of-stream, budget, cap or repetition: see the session's
// flags), 13 when aborted (the aborted flag set), or the failing step's
// status; `tokens` holds what was generated in every case. A stop at the
// budget or cap without end-of-stream sets truncated and drops the repeats
// of a block the output ends in. Steps compute on the thread count the
// session's first steps chose (runtime/step_threads.h), never more than the
// session's own.
auralis_status greedy_decode(auralis_session& session, int32_t first_token, const GreedyLimits& limits,
                             const GreedyStepFn& step, std::vector<int32_t>& tokens);

}  // namespace auralis
