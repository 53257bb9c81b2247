// The thread count of the small graphs a decoder computes once per token
// (a transducer's predictor and joint, an autoregressive step). Spread over
// every thread a session may use, such a graph spends most of its time in
// the tensor library's barriers, and when the machine's other cores are busy
// a descheduled thread stalls each barrier: a step can become many times
// slower. The count is therefore chosen once, by timing the step itself at a
// few counts up to the session's, and more threads must pay for themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "auralis.h"

namespace auralis {

// The counts tried for a session asking for `requested` threads: 1, 2, 4, ...
// below it, then `requested` itself (at least 1).
std::vector<int32_t> step_thread_candidates(int32_t requested);

// The count to use from the measured seconds of one step at each candidate
// count (same order): a larger count wins only when it takes at most
// kStepThreadGain of the time of the best smaller count. Negative times
// (failed measurements) never win.
inline constexpr double kStepThreadGain = 0.8;
int32_t pick_step_threads(const std::vector<int32_t>& counts, const std::vector<double>& seconds);

// Steps timed per candidate count when the steps themselves are the trial.
inline constexpr int32_t kTrialStepsPerCount = 3;

// The chosen counts of one decoder, per requested count (a request below 1
// counts as 1); safe to share between sessions. Each choice is logged once
// at debug level under the tag given.
class StepThreads {
public:
    // The seconds one step takes on the given thread count.
    using StepTimer = std::function<double(int32_t threads)>;

    // For steps that can be timed apart from the decode: measured with
    // `time_step` the first time, remembered after.
    int32_t count_for(int32_t requested, const StepTimer& time_step, const char* tag);

    // For steps that advance a decode: the count for the next step. Until
    // the choice is made the candidates take turns, and `record` hands back
    // each step's time; once every candidate has kTrialStepsPerCount times,
    // the fastest time of each decides.
    int32_t next_count(int32_t requested);
    void record(int32_t requested, int32_t threads, double seconds, const char* tag);

private:
    struct Trial {
        std::vector<int32_t> counts;
        std::vector<double> best;   // per count, -1 before its first time
        std::vector<int32_t> seen;  // per count, the times recorded
        size_t turn = 0;
    };
    void choose(int32_t limit, const std::vector<int32_t>& counts, const std::vector<double>& seconds, const char* tag);

    std::mutex mutex_;
    std::map<int32_t, int32_t> chosen_;
    std::map<int32_t, Trial> trials_;
};

// Runs one step that advances a decode on the count `threads` gives for
// `requested`, timing it for the choice; `step` receives the count.
auralis_status run_timed_step(StepThreads& threads, int32_t requested, const char* tag,
                              const std::function<auralis_status(int32_t threads)>& step);

}  // namespace auralis
