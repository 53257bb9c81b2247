/*
 * Detects a decoder looping at the end of its output and cuts the loop to one copy.
 * find_repetition tries block lengths from 1 upwards, span_for_block says how many trailing tokens
 * must repeat for each, and tail_has_period checks them. trim_repeats then computes the shortened
 * length, and the two public guards resize the caller's vector to it. They differ in the
 * configuration they search with and in what they report.
 */
#include "runtime/repetition_guard.h"

#include <algorithm>

#include "base/log.h"
#include "base/switches.h"
#include "runtime/session.h"

namespace auralis {

namespace {

// Tokens of the span that a block of `block` tokens is checked over.
int64_t span_for_block(int64_t block, const RepetitionConfig& config) {
    // With the per-step configuration, block 7 wants max(56, 64) = 64 tokens, rounded up to 10
    // copies, a span of 70. Block 128 is capped at 192, which gives 2 copies, but min_repeats
    // raises that to 4, a span of 512.
    const int64_t wanted = std::max<int64_t>(int64_t{config.span_mult} * block, config.min_span);
    const int64_t copies = (std::min<int64_t>(config.max_span, wanted) + block - 1) / block;
    return block * std::max<int64_t>(config.min_repeats, copies);
}

// The last `span` tokens repeat with period `block`.
bool tail_has_period(const int32_t* tokens, int64_t n, int64_t span, int64_t block) {
    // Starting one block into the span keeps k - block at or after n - span, which is not negative
    // because the caller has checked span <= n.
    for (int64_t k = n - span + block; k < n; ++k) {
        if (tokens[k] != tokens[k - block]) return false;
    }
    return true;
}

bool blocks_equal(const int32_t* first, const int32_t* second, int32_t block) {
    return std::equal(first, first + block, second);
}

}  // namespace

bool repetition_guard_enabled() {
    static const bool enabled = !env_flag("AURALIS_NO_REPETITION_GUARD");
    return enabled;
}

int32_t find_repetition(const int32_t* tokens, int32_t n, const RepetitionConfig& config) {
    for (int32_t block = 1; block <= config.max_block; ++block) {
        const int64_t span = span_for_block(block, config);
        // This skips instead of stopping because spans do not grow steadily with the block: per
        // step, block 7 needs 70 tokens but block 8 only 64.
        if (span > n) continue;
        if (tail_has_period(tokens, n, span, block)) return block;
    }
    return 0;
}

int32_t trim_repeats(const int32_t* tokens, int32_t n, int32_t block) {
    // Trimming compares neighbouring blocks back to the first mismatch, so it can go beyond the
    // span that was examined. One other token followed by 64 equal ones ends as 2 tokens. The n /
    // 2 >= block test keeps both compared blocks inside the array.
    if (block <= 0) return n;
    while (n / 2 >= block && blocks_equal(tokens + n - block, tokens + n - 2 * block, block)) n -= block;
    return n;
}

bool repetition_guard(std::vector<int32_t>& tokens, const char* tag, int32_t level) {
    if (!repetition_guard_enabled()) return false;
    const int32_t n = static_cast<int32_t>(tokens.size());
    const int32_t block = find_repetition(tokens.data(), n, kRepetitionPerStep);
    if (block == 0) return false;
    tokens.resize(static_cast<size_t>(trim_repeats(tokens.data(), n, block)));
    engine_log(level,
               "%s: output began repeating a %d-token block; decode stopped with the repeats dropped (%d tokens "
               "kept). The transcript may be incomplete.",
               tag, block, static_cast<int>(tokens.size()));
    return true;
}

int32_t trim_repeats_at_budget_stop(std::vector<int32_t>& tokens, const char* tag) {
    if (!repetition_guard_enabled()) return 0;
    const int32_t n = static_cast<int32_t>(tokens.size());
    const int32_t block = find_repetition(tokens.data(), n, kRepetitionBudgetStop);
    if (block == 0) return 0;
    const int32_t kept = trim_repeats(tokens.data(), n, block);
    tokens.resize(static_cast<size_t>(kept));
    engine_log(kLogWarning, "%s: dropped %d tokens of a repeating %d-token block at the budget stop", tag, n - kept,
               block);
    return n - kept;
}

auralis_status stop_status(const auralis_session& session) {
    // Tested first because a stop by repetition sets the truncated flag as well.
    if (session.repetition) return AURALIS_STATUS_OUTPUT_REPETITION;
    if (session.truncated) return AURALIS_STATUS_OUTPUT_TRUNCATED;
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
