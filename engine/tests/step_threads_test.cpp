// The thread count of per-token graphs: the counts tried, the choice from
// their times (more threads must pay for themselves), and the choice made
// once per requested count and never above it.
#include "runtime/step_threads.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

using auralis::pick_step_threads;
using auralis::step_thread_candidates;
using auralis::StepThreads;

// Counts double from 1 while they stay below the request, and the request itself comes last: 6
// gives 1, 2, 4, 6, while 8 gives 1, 2, 4, 8 without a repeat. Zero and negative requests count as
// one thread.
TEST(StepThreads, CandidatesDoubleUpToTheRequest) {
    const std::map<int32_t, std::vector<int32_t>> cases = {
        {-2, {1}}, {0, {1}}, {1, {1}}, {2, {1, 2}}, {6, {1, 2, 4, 6}}, {8, {1, 2, 4, 8}},
    };
    for (const auto& [requested, expected] : cases) {
        EXPECT_EQ(step_thread_candidates(requested), expected) << "requested " << requested;
    }
}

struct PickCase {
    const char* what;
    // A negative entry marks a count whose measurement failed.
    std::vector<double> seconds;  // at 1, 2, 4, 8 threads
    int32_t expected;
};

TEST(StepThreads, MoreThreadsWinOnlyWhenClearlyFaster) {
    const std::vector<int32_t> counts = {1, 2, 4, 8};
    // Each time is weighed against the best accepted so far. In the fourth row 0.7 beats 1.0, and
    // 0.5 is then about 0.71 of 0.7, so 8 threads win; in the second row 0.85 of the single-thread
    // time is not gain enough.
    const PickCase cases[] = {
        {"all alike", {1.0, 1.0, 1.0, 1.0}, 1},
        {"slightly faster is not enough", {1.0, 0.85, 0.9, 0.95}, 1},
        {"clearly faster wins", {1.0, 0.5, 0.45, 0.3}, 8},
        {"the gain counts against the best so far", {1.0, 0.7, 0.6, 0.5}, 8},
        {"a busy machine keeps few threads", {1.0, 0.6, 3.0, 40.0}, 2},
        {"failed measurements never win", {-1.0, 2.0, -1.0, -1.0}, 2},
        {"nothing measured keeps one thread", {-1.0, -1.0, -1.0, -1.0}, 1},
    };
    for (const PickCase& c : cases) EXPECT_EQ(pick_step_threads(counts, c.seconds), c.expected) << c.what;
}

TEST(StepThreads, ChosenOncePerRequestAndNeverAboveIt) {
    StepThreads choice;
    std::vector<int32_t> timed;
    auto faster_with_threads = [&](int32_t n) {
        timed.push_back(n);
        return 1.0 / n;
    };
    EXPECT_EQ(choice.count_for(6, faster_with_threads, "test"), 6);
    EXPECT_EQ(timed, (std::vector<int32_t>{1, 2, 4, 6}));
    EXPECT_EQ(choice.count_for(6, faster_with_threads, "test"), 6);
    EXPECT_EQ(timed.size(), 4u) << "a remembered choice is not measured again";
    // A request of 3 has candidates 1, 2 and 3, which adds three measurements to the earlier four.
    // The 6 remembered for the other request must not leak in here.
    EXPECT_EQ(choice.count_for(3, faster_with_threads, "test"), 3);
    EXPECT_EQ(timed.size(), 7u) << "another request is measured on its own";

    timed.clear();
    EXPECT_EQ(choice.count_for(1, faster_with_threads, "test"), 1);
    EXPECT_EQ(choice.count_for(0, faster_with_threads, "test"), 1);
    EXPECT_TRUE(timed.empty()) << "one thread leaves nothing to measure";
}

TEST(StepThreads, DecodeStepsTakeTurnsUntilEveryCountHasItsTimes) {
    StepThreads choice;
    std::vector<int32_t> used;
    auto step_seconds = [](int32_t n) { return n == 2 ? 0.1 : 1.0; };  // two threads are clearly fastest
    // A request of 4 has the three candidates 1, 2 and 4, and each needs its full number of timed
    // steps before a choice is made.
    const int32_t trial_steps = 3 * auralis::kTrialStepsPerCount;
    // The four extra steps run after the trials, so they show the count that was chosen.
    for (int32_t i = 0; i < trial_steps + 4; ++i) {
        const int32_t n = choice.next_count(4);
        used.push_back(n);
        choice.record(4, n, step_seconds(n), "test");
    }
    const std::vector<int32_t> turns(used.begin(), used.begin() + 3);
    EXPECT_EQ(turns, (std::vector<int32_t>{1, 2, 4}));
    for (size_t i = size_t(trial_steps); i < used.size(); ++i) EXPECT_EQ(used[i], 2) << "step " << i;
    for (int32_t n : used) EXPECT_LE(n, 4);
}

TEST(StepThreads, FailedStepsAreNotTimed) {
    StepThreads choice;
    int32_t steps = 0;
    for (int32_t i = 0; i < 20; ++i) {
        // The step reports an error, so its duration must not be recorded: a step that fails early
        // would look fast and could win the choice.
        auralis::run_timed_step(choice, 2, "test", [&](int32_t) {
            ++steps;
            return AURALIS_STATUS_BACKEND_ERROR;
        });
    }
    EXPECT_EQ(steps, 20);
    std::vector<int32_t> later;
    // next_count moves the turn on by itself, with no record call between, so an undecided choice
    // alternates between its two candidates.
    for (int32_t i = 0; i < 4; ++i) later.push_back(choice.next_count(2));
    EXPECT_EQ(later, (std::vector<int32_t>{1, 2, 1, 2})) << "no choice was made from failed steps";
}

}  // namespace
