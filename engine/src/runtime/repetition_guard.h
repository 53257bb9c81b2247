// The repetition guard of the greedy decoders. An autoregressive decoder can
// fall into a loop and emit one block of tokens over and over until its
// budget runs out; the guard finds such a loop at the tail of the output,
// cuts the repeats so that one copy of the block remains, and lets the
// decoder stop early with a partial transcript.
//
// How a decoder uses it:
//  1. After appending each emitted token (never end-of-stream), call
//     repetition_guard(). When it fires, stop decoding that output and set
//     the session's truncated and repetition flags (in a batch: mark the
//     utterance stopped by repetition).
//  2. When decoding ends at its budget or cap without end-of-stream and the
//     output was not stopped by repetition, set truncated, log the
//     architecture's own warning and call trim_repeats_at_budget_stop().
//  3. Return stop_status(): the partial result stays in the session, valid.
#pragma once

#include <cstdint>
#include <vector>

#include "auralis.h"

struct auralis_session;

namespace auralis {

// How far back find_repetition looks, per block length L: the examined span
// aims at span_mult copies of the block, covers at least min_span tokens,
// derives its copy count from at most max_span tokens, and never holds
// fewer than min_repeats copies.
struct RepetitionConfig {
    int32_t max_block;    // longest block length examined
    int32_t span_mult;    // copies of a block the span aims at
    int32_t min_span;     // shortest span, in tokens
    int32_t max_span;     // longest span the copy count is derived from
    int32_t min_repeats;  // fewest copies that always count as a loop
};

// After each emitted token: a single token 64 times, an 8-token block 8
// times, a 48-token block 4 times.
inline constexpr RepetitionConfig kRepetitionPerStep{128, 8, 64, 192, 4};
// Once, when decoding stopped at its budget or cap: a single token 32 times,
// a 10-token block 4 times, an 11-token block 3 times.
inline constexpr RepetitionConfig kRepetitionBudgetStop{256, 3, 32, 768, 3};

// False when the switch AURALIS_NO_REPETITION_GUARD is on. The switch is read
// once per process, on the first call.
bool repetition_guard_enabled();

// The block length of a loop at the tail of the tokens (the shortest that
// qualifies), or 0 when there is none.
int32_t find_repetition(const int32_t* tokens, int32_t n, const RepetitionConfig& config);

// The count left after removing repeats of the last `block` tokens from the
// end, so that exactly one copy remains; n itself when block is 0 or less.
int32_t trim_repeats(const int32_t* tokens, int32_t n, int32_t block);

// The per-step guard: when the tokens end in a loop, shrinks them to one
// copy of the block, logs at `level` under `tag`, and returns true. Does
// nothing (false) while the guard is disabled.
bool repetition_guard(std::vector<int32_t>& tokens, const char* tag, int32_t level);

// The budget-stop check: when the tokens end in a loop under the wider
// budget-stop configuration, drops the repeats, logs a warning under `tag`,
// and returns the number of tokens dropped (0 otherwise, and while the
// guard is disabled).
int32_t trim_repeats_at_budget_stop(std::vector<int32_t>& tokens, const char* tag);

// The status of a run that kept its result: 19 when the output stopped
// repeating itself, else 18 when it stopped early, else 0.
auralis_status stop_status(const auralis_session& session);

}  // namespace auralis
