// Thread counts follow the rules for requests and core counts; the
// parallel-for runs every item exactly once, reports failures and
// exceptions after all items have run; the abort check marks the session.
#include "base/threads.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using auralis::cpu_thread_budget_for;
using auralis::default_thread_count_for;
using auralis::parallel_for;
using auralis::parallel_run;
using auralis::run_thread_count;

// One row of the two tables below that map a request and a core count to a thread count.
struct CountCase {
    int32_t requested;
    int32_t cores;
    int32_t expected;
};

TEST(ThreadCounts, DefaultThreadCountTable) {
    const CountCase cases[] = {
        {0, 32, 8},                   // automatic is capped at 8
        {0, 4, 4},                    // ... and follows the affinity mask below that
        {0, 1, 1},        {0, 0, 1},  // never below 1
        {-3, 4, 4},                   // a negative request counts as automatic
        {12, 32, 12},                 // a positive request is used as it is
        {12, 2, 12},                  // ... even beyond the cores
        {100000, 8, 512},             // but never beyond the tensor library's thread limit
    };
    for (const CountCase& c : cases) {
        EXPECT_EQ(default_thread_count_for(c.requested, c.cores), c.expected)
            << "requested " << c.requested << " on " << c.cores << " cores";
    }
}

TEST(ThreadCounts, CpuThreadBudgetTable) {
    // Unlike the default count, the budget cuts a positive request to the cores: 64 on 8 cores
    // gives 8, where the table above lets 12 on 2 cores stand. Zero and negative requests mean all
    // the cores.
    const CountCase cases[] = {{64, 8, 8}, {0, 8, 8}, {3, 8, 3}, {-1, 6, 6}, {8, 8, 8}};
    for (const CountCase& c : cases) {
        EXPECT_EQ(cpu_thread_budget_for(c.requested, c.cores), c.expected)
            << "requested " << c.requested << " on " << c.cores << " cores";
    }
}

TEST(ThreadCounts, RunThreadCountTable) {
    struct RunCase {
        int32_t n, limit, cores, expected;
    };
    // A limit of zero or less is replaced by the cores, and the result is then held to the item
    // count: {5, 0, 16} goes from 16 to 5, and {5, -2, 4} stays at 4. A positive limit may exceed
    // the cores, as the last row shows with 512 threads on 8.
    const RunCase cases[] = {
        {1, 8, 16, 1},  // one item runs on the calling thread alone
        {5, 0, 16, 5},  // limit 0 means the cores; never more threads than items
        {100, 0, 16, 16}, {100, 3, 16, 3},          {5, -2, 4, 4},
        {3, 1, 16, 1},    {100000, 100000, 8, 512},  // a runaway limit does not start 100000 threads
    };
    for (const RunCase& c : cases) {
        EXPECT_EQ(run_thread_count(c.n, c.limit, c.cores), c.expected)
            << "n " << c.n << " limit " << c.limit << " cores " << c.cores;
    }
}

TEST(ThreadCounts, AvailableCoresFollowAffinityMask) {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Pid 0 asks for the calling thread's own mask. Taking the expected value from it keeps the
    // test valid on a machine or in a container that restricts the cores.
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(auralis::available_cores(), CPU_COUNT(&set));
    EXPECT_EQ(auralis::cpu_thread_budget(0), CPU_COUNT(&set));
    // A positive request is used as it is, so this result does not depend on the machine.
    EXPECT_EQ(auralis::default_thread_count(nullptr, 12), 12);
}

TEST(ParallelRun, EveryItemRunsExactlyOnce) {
    // 0 stands for the core count, 1 keeps the work on one thread, 3 does not divide the 1000
    // items evenly, and 64 may exceed the cores.
    for (const int32_t limit : {0, 1, 3, 64}) {
        const int32_t n = 1000;
        // Atomics cannot be moved, so the vector gets its full size here and does not grow. The
        // counters start at zero, and several threads may write to them at once.
        std::vector<std::atomic<int>> runs(n);
        EXPECT_TRUE(parallel_run(n, limit, [&](int32_t item) {
            runs[static_cast<size_t>(item)].fetch_add(1);
            return true;
        }));
        // Exactly 1 catches both an item left out and an item handed to two threads.
        for (int32_t i = 0; i < n; ++i) ASSERT_EQ(runs[static_cast<size_t>(i)].load(), 1) << "item " << i;
    }
}

TEST(ParallelRun, NothingToDoSucceedsWithoutRunning) {
    for (const int32_t n : {0, -4}) {
        bool ran = false;
        // The lambda would return true as well, so the result alone could not show that it ran;
        // the flag does.
        EXPECT_TRUE(parallel_run(n, 4, [&](int32_t) { return ran = true; }));
        EXPECT_FALSE(ran);
    }
}

TEST(ParallelRun, SingleItemRunsOnCallingThread) {
    std::thread::id ran_on;
    EXPECT_TRUE(parallel_run(1, 16, [&](int32_t) {
        ran_on = std::this_thread::get_id();
        return true;
    }));
    // A default-constructed id matches no running thread, so this also fails if the item did not
    // run at all. The limit of 16 leaves the single item as the reason for staying on this thread.
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(ParallelRun, FailedItemFailsRunButOthersStillRun) {
    std::vector<std::atomic<int>> runs(10);
    // With a limit of 1 the same thread goes on to items 4 to 9 after item 3 returned false, so a
    // false result does not end a thread's loop, while an exception does.
    EXPECT_FALSE(parallel_run(10, 1, [&](int32_t item) {
        runs[static_cast<size_t>(item)].fetch_add(1);
        return item != 3;
    }));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(runs[static_cast<size_t>(i)].load(), 1) << "item " << i;
}

TEST(ParallelRun, ExceptionReachesCallerAfterOtherItemsFinish) {
    std::vector<std::atomic<int>> runs(40);
    EXPECT_THROW(parallel_run(40, 4,
                              [&](int32_t item) -> bool {
                                  // The throw comes before the count, so item 2 is left at 0 while
                                  // the others reach 1.
                                  if (item == 2) throw std::runtime_error("item 2 failed");
                                  runs[static_cast<size_t>(item)].fetch_add(1);
                                  return true;
                              }),
                 std::runtime_error);
    // Only the thread that threw stops; the others take every remaining item.
    for (int i = 0; i < 40; ++i) EXPECT_EQ(runs[static_cast<size_t>(i)].load(), i == 2 ? 0 : 1) << "item " << i;
}

TEST(ParallelFor, RunsEachThreadIndexOnce) {
    std::mutex mutex;
    // A multiset keeps repeats, so an index run twice would show up in the comparison; a set would
    // hide it.
    std::multiset<int32_t> seen;
    std::set<std::thread::id> threads;
    parallel_for(5, [&](int32_t index) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.insert(index);
        threads.insert(std::this_thread::get_id());
    });
    EXPECT_EQ(seen, (std::multiset<int32_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(threads.size(), 5u);
    // With five distinct ids in all, this means the caller takes one index itself and four other
    // threads take the rest.
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 1u);
}

TEST(ParallelFor, LowestNumberedExceptionWins) {
    std::atomic<int> finished{0};
    try {
        parallel_for(4, [&](int32_t index) {
            // Counted before the throw, so a total of 4 shows that each index was started even
            // though all of them fail.
            finished.fetch_add(1);
            throw std::runtime_error("thread " + std::to_string(index));
        });
        FAIL() << "no exception reached the caller";
    } catch (const std::runtime_error& error) {
        // All four throw in no fixed order, so the choice has to follow the index and not the time
        // of the throw.
        EXPECT_STREQ(error.what(), "thread 0");
    }
    EXPECT_EQ(finished.load(), 4);
}

TEST(ParallelFor, OneThreadPassesExceptionStraightThrough) {
    std::thread::id ran_on;
    EXPECT_THROW(parallel_for(1,
                              [&](int32_t) {
                                  ran_on = std::this_thread::get_id();
                                  throw std::logic_error("direct");
                              }),
                 std::logic_error);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// session_check_abort is a template over the session type, and these three members are enough for
// it to compile.
struct FakeSession {
    bool (*abort_cb)(void*) = nullptr;
    void* abort_user_data = nullptr;
    bool aborted = false;
};

// The increment comes first, so calls 1 to 3 answer false and the fourth answers true. `user_data`
// must point to an int.
bool abort_after_three(void* user_data) { return ++*static_cast<int*>(user_data) > 3; }
bool never_abort(void*) { return false; }

TEST(AbortCheck, CallbackDecidesAndMarksSession) {
    FakeSession none;
    EXPECT_FALSE(auralis::session_check_abort(&none));
    EXPECT_FALSE(none.aborted);
    // A bare nullptr has no type to deduce from, so the template argument is spelled out. A null
    // session counts as not aborted.
    EXPECT_FALSE(auralis::session_check_abort<FakeSession>(nullptr));

    FakeSession patient;
    patient.abort_cb = &never_abort;
    EXPECT_FALSE(auralis::session_check_abort(&patient));
    EXPECT_FALSE(patient.aborted);

    // A decode loop that checks between steps stops at the step the
    // callback first answers true.
    int calls = 0;
    FakeSession impatient;
    impatient.abort_cb = &abort_after_three;
    impatient.abort_user_data = &calls;
    // Three checks answer false and each lets one step through; the fourth answers true before
    // another step is counted, which leaves 3. The bound of 100 ends the loop should the callback
    // be ignored.
    int steps = 0;
    while (steps < 100 && !auralis::session_check_abort(&impatient)) ++steps;
    EXPECT_EQ(steps, 3);
    EXPECT_TRUE(impatient.aborted);
}

}  // namespace
