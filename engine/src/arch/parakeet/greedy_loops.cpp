/*
 * Turns joint logits into tokens by taking the best one at each step, for RNN-T and for TDT. Both
 * loops run the predictor only after a new token, score the current frame, and commit the
 * predictor state when a token is emitted. They differ in how the frame advances: by one on a
 * blank for RNN-T, by a predicted duration for TDT. An iteration cap ends a loop whose logits
 * never move it on.
 */
#include "arch/parakeet/greedy_loops.h"

#include <algorithm>
#include <cmath>

#include "base/log.h"

namespace auralis {

auralis_status rnnt_greedy_loop(TransducerSteps& steps, int32_t frames, const GreedySettings& settings,
                                std::vector<DecodedToken>& out, GreedyStats* stats, RnntCarry* carry,
                                const char* head) {
    // For 100 frames the cap is 2624 steps.
    const int32_t cap = greedy_iteration_cap(frames);
    const int32_t offset = carry != nullptr ? carry->frame_offset : 0;
    int32_t last = carry != nullptr ? carry->last_token : -1;
    int32_t t = 0, symbols = 0, iterations = 0, emitted = 0;
    bool need_predictor = true;
    std::vector<float> scratch;
    while (iterations < cap && t < frames) {
        // A blank leaves the predictor output valid for the next frame. The committed state does
        // not yet include `last`, so running predict(last) again at the start of the next chunk
        // applies that token exactly once.
        if (need_predictor && !steps.predict(last)) return AURALIS_STATUS_BACKEND_ERROR;
        need_predictor = false;
        const float* logits = steps.joint(t);
        if (logits == nullptr) return AURALIS_STATUS_BACKEND_ERROR;
        ++iterations;
        const int32_t k = argmax_f32(logits, settings.vocab);
        if (k == settings.blank) {
            ++t;
            symbols = 0;
            continue;
        }
        last = k;
        out.push_back({k, token_confidence(logits, settings.vocab, scratch), offset + t, 1});
        ++emitted;
        steps.commit();
        need_predictor = true;
        // Moves on without a blank once a frame has given max_symbols tokens, so one frame cannot
        // hold the loop.
        if (settings.max_symbols >= 1 && ++symbols >= settings.max_symbols) {
            ++t;
            symbols = 0;
        }
    }
    if (stats != nullptr) *stats = {iterations, emitted};
    // Frames can only be left over here when the cap ended the loop. The carry is then not
    // updated, though the tokens found stay in `out`.
    if (t < frames) {
        engine_log(kLogError, "parakeet decoder (%s): hit iteration cap (%d) — pathological logits or loop bug", head,
                   cap);
        return AURALIS_STATUS_BACKEND_ERROR;
    }
    if (carry != nullptr) carry->last_token = last;
    return AURALIS_STATUS_OK;
}

auralis_status tdt_greedy_loop(TransducerSteps& steps, int32_t frames, const GreedySettings& settings,
                               std::vector<DecodedToken>& out, GreedyStats* stats) {
    const int32_t cap = greedy_iteration_cap(frames);
    const int32_t n_durations = static_cast<int32_t>(settings.durations.size());
    const bool global = settings.global_budget;
    // With a global budget, 100 frames and 10 symbols allow 1000 steps in all, blanks included.
    // Running out of it ends the search with the tokens found so far and is not an error.
    int64_t budget = int64_t(frames) * settings.max_symbols;
    // The frame index and the iteration count advance in 64 bits: a duration
    // or a skip near the 32-bit range ends the loop instead of wrapping.
    int64_t t = 0, iterations = 0;
    int32_t last = -1, symbols = 0, emitted = 0;
    bool need_predictor = true;
    std::vector<float> scratch;
    while (iterations < cap && (!global || budget > 0) && t < frames) {
        if (need_predictor && !steps.predict(last)) return AURALIS_STATUS_BACKEND_ERROR;
        need_predictor = false;
        const auto frame = static_cast<int32_t>(t);
        const float* logits = steps.joint(frame);
        if (logits == nullptr) return AURALIS_STATUS_BACKEND_ERROR;
        ++iterations;
        const int32_t k = argmax_f32(logits, settings.vocab);
        // The duration logits start right after the vocab token logits, and the best index selects
        // an entry of `durations`, which must not be empty.
        int32_t d = settings.durations[size_t(argmax_f32(logits + settings.vocab, n_durations))];
        const bool blank = k == settings.blank;
        if (!blank) {
            last = k;
            out.push_back({k, token_confidence(logits, settings.vocab, scratch), frame, d});
            ++emitted;
            steps.commit();
            need_predictor = true;
        }
        if (global) {
            // A blank of duration 0 would repeat the same step and only use up the budget, so it
            // moves one frame.
            if (blank && d == 0) d = 1;
            t += d;
            --budget;
            continue;
        }
        t += d;
        if (d != 0) {
            // Tokens and blanks of duration 0 both count towards the limit of a frame; any other
            // duration starts the count again.
            symbols = 0;
        } else if (settings.max_symbols >= 1 && ++symbols >= settings.max_symbols) {
            ++t;
            symbols = 0;
        } else if (blank && settings.max_symbols >= 1) {
            // A blank of duration 0 repeats the same step with the same
            // state until the symbol limit moves the frame on: skip ahead.
            const int64_t remaining = int64_t(settings.max_symbols) - symbols;
            // The current step is already counted in `symbols`: with a limit of 10 and a first
            // blank, 9 steps are skipped and charged. If that would reach the cap, the loop runs
            // on normally and ends in the same error.
            if (remaining > 0 && iterations + remaining < cap) {
                iterations += remaining;
                ++t;
                symbols = 0;
            }
        }
    }
    if (stats != nullptr) *stats = {static_cast<int32_t>(iterations), emitted};
    if (!global && iterations >= cap && t < frames) {
        engine_log(kLogError, "parakeet decoder: hit iteration cap (%d) — pathological logits or loop bug", cap);
        return AURALIS_STATUS_BACKEND_ERROR;
    }
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
