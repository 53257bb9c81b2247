/*
 * Finds how many threads a decoder's small per-token graphs should run on, and remembers the
 * answer per requested count. The answer comes either from a separate timer, all at once in
 * count_for, or from live decode steps, where next_count hands out candidates and record collects
 * their times. Both ways end in choose, which applies pick_step_threads and stores the result. One
 * mutex guards the choices and the open trials.
 */
#include "runtime/step_threads.h"

#include <ggml.h>

#include <algorithm>

#include "base/log.h"

namespace auralis {

std::vector<int32_t> step_thread_candidates(int32_t requested) {
    const int32_t limit = std::max(requested, 1);
    std::vector<int32_t> counts;
    // Stops strictly below the limit, so the limit appears once: 6 gives 1, 2, 4, 6 and 8 gives 1,
    // 2, 4, 8.
    for (int32_t n = 1; n < limit; n *= 2) counts.push_back(n);
    counts.push_back(limit);
    return counts;
}

// Walks the counts from small to large and measures each against the best so far. With 1, 2 and 4
// threads at 10, 9 and 7.5 ms, 2 loses because 9 is above 8 (0.8 of 10), and 4 wins because 7.5 is
// not. If every time is negative, the first count stands.
int32_t pick_step_threads(const std::vector<int32_t>& counts, const std::vector<double>& seconds) {
    int32_t best = counts.empty() ? 1 : counts.front();
    double best_seconds = -1.0;
    for (size_t i = 0; i < counts.size() && i < seconds.size(); ++i) {
        if (seconds[i] < 0.0) continue;
        if (best_seconds < 0.0 || seconds[i] <= kStepThreadGain * best_seconds) {
            best = counts[i];
            best_seconds = seconds[i];
        }
    }
    return best;
}

// The caller must hold mutex_, since chosen_ is written without locking here.
void StepThreads::choose(int32_t limit, const std::vector<int32_t>& counts, const std::vector<double>& seconds,
                         const char* tag) {
    const int32_t chosen = pick_step_threads(counts, seconds);
    chosen_[limit] = chosen;
    const size_t at = size_t(std::find(counts.begin(), counts.end(), chosen) - counts.begin());
    const double step_us = at < seconds.size() ? seconds[at] * 1e6 : 0.0;
    engine_log(kLogDebug, "%s: per-token steps on %d of %d threads (%.0f us a step)", tag, chosen, limit, step_us);
}

int32_t StepThreads::count_for(int32_t requested, const StepTimer& time_step, const char* tag) {
    const int32_t limit = std::max(requested, 1);
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto found = chosen_.find(limit); found != chosen_.end()) return found->second;
    const std::vector<int32_t> counts = step_thread_candidates(limit);
    std::vector<double> seconds;
    seconds.reserve(counts.size());
    // The timer runs with mutex_ held, so it must not call back into this object. A lone candidate
    // needs no timing and gets 0.
    for (int32_t n : counts) seconds.push_back(counts.size() > 1 ? time_step(n) : 0.0);
    choose(limit, counts, seconds, tag);
    return chosen_[limit];
}

int32_t StepThreads::next_count(int32_t requested) {
    const int32_t limit = std::max(requested, 1);
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto found = chosen_.find(limit); found != chosen_.end()) return found->second;
    // One thread leaves nothing to compare; no trial is opened, and record then ignores the step.
    if (limit == 1) return 1;
    Trial& trial = trials_[limit];
    if (trial.counts.empty()) {
        trial.counts = step_thread_candidates(limit);
        trial.best.assign(trial.counts.size(), -1.0);
        trial.seen.assign(trial.counts.size(), 0);
    }
    // Candidates take turns instead of running in blocks, so a passing load on the machine touches
    // them all. A limit of 4 gives 1, 2, 4, 1, 2, 4 and so on, decided after nine recorded steps
    // when one session decodes.
    return trial.counts[trial.turn++ % trial.counts.size()];
}

void StepThreads::record(int32_t requested, int32_t threads, double seconds, const char* tag) {
    const int32_t limit = std::max(requested, 1);
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = trials_.find(limit);
    // A step may finish after another session's step has settled the choice; its time is then
    // dropped.
    if (chosen_.count(limit) != 0 || found == trials_.end()) return;
    Trial& trial = found->second;
    const auto at = std::find(trial.counts.begin(), trial.counts.end(), threads);
    if (at == trial.counts.end()) return;
    const size_t i = size_t(at - trial.counts.begin());
    // The fastest time is kept because other work on the machine can only slow a step down.
    if (trial.best[i] < 0.0 || seconds < trial.best[i]) trial.best[i] = seconds;
    trial.seen[i]++;
    if (std::any_of(trial.seen.begin(), trial.seen.end(), [](int32_t n) { return n < kTrialStepsPerCount; })) return;
    choose(limit, trial.counts, trial.best, tag);
    // Erased after choose, which still reads the counts and times by reference from this trial.
    trials_.erase(found);
}

auralis_status run_timed_step(StepThreads& threads, int32_t requested, const char* tag,
                              const std::function<auralis_status(int32_t)>& step) {
    const int32_t count = threads.next_count(requested);
    const int64_t start = ggml_time_us();
    const auralis_status status = step(count);
    // A failed step's time says nothing about the count, so it is not recorded; the candidate
    // comes round again in a later turn. The step itself runs without the lock.
    if (status == AURALIS_STATUS_OK) threads.record(requested, count, double(ggml_time_us() - start) * 1e-6, tag);
    return status;
}

}  // namespace auralis
