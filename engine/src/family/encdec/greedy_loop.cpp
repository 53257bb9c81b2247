/*
 * Runs the token-by-token decode of one utterance, with the decoder itself supplied as a callback.
 * Each pass feeds the last token at the next cache position and gets its successor, until one of
 * the stops is met. The session carries the thread count into the step and the stop flags out to
 * the caller. Those flags are set here but not cleared, so both must be false on entry.
 */
#include "family/encdec/greedy_loop.h"

#include "base/log.h"
#include "base/threads.h"
#include "runtime/repetition_guard.h"
#include "runtime/step_threads.h"

namespace auralis {

namespace {

void warn_truncated(auralis_session& session, const GreedyLimits& limits, const std::vector<int32_t>& tokens) {
    session.truncated = true;
    engine_log(kLogWarning,
               "%s: output truncated at %d tokens — decode reached the context/budget before end-of-stream; "
               "transcript may be incomplete.",
               limits.label, int32_t(tokens.size()));
}

}  // namespace

auralis_status greedy_decode(auralis_session& session, int32_t first_token, const GreedyLimits& limits,
                             const GreedyStepFn& step, std::vector<int32_t>& tokens) {
    tokens.clear();
    const int32_t requested = default_thread_count_for(session.n_threads, available_cores());
    int32_t last = first_token, produced = 1, n_past = limits.n_past;
    if (last != limits.eos) tokens.push_back(last);
    // The first token already counts as produced: a budget of 3 allows at most two steps, a budget
    // of 1 none.
    while (last != limits.eos && produced < limits.budget) {
        if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
        // With n_past 10 and cap 12, steps run at positions 10 and 11, and the next pass stops
        // here.
        if (n_past + 1 > limits.cap) {
            warn_truncated(session, limits, tokens);
            break;
        }
        int32_t next = limits.eos;
        // A step computes on the session's thread count: for its duration,
        // the count chosen for steps.
        auto step_on = [&](int32_t threads) {
            const int32_t own = session.n_threads;
            session.n_threads = threads;
            const auralis_status s = step(last, n_past, next);
            session.n_threads = own;
            return s;
        };
        if (auto s = run_timed_step(session.step_threads, requested, limits.label, step_on); s != AURALIS_STATUS_OK) {
            return s;
        }
        ++n_past;
        ++produced;
        last = next;
        if (next == limits.eos) break;
        tokens.push_back(next);
        if (repetition_guard(tokens, limits.label, kLogWarning)) {
            session.truncated = true;
            session.repetition = true;
            break;
        }
    }
    // The cap and repetition stops have already set truncated, so this reports only an exhausted
    // budget, without a second warning.
    if (!session.truncated && last != limits.eos) warn_truncated(session, limits, tokens);
    if (session.truncated && !session.repetition) trim_repeats_at_budget_stop(tokens, limits.label);
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
