// The front end's parallel loop: every worker index runs once, worker 0 on
// the calling thread, and a failure reaches the caller only after all
// workers have ended, the lowest-numbered worker's first.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "blocks/frontend/mel_parallel_for.h"

namespace {

// The counts -1 and 0 pin the lower limit: the loop still runs one worker, so the function is
// called once with index 0.
TEST(MelParallelFor, RunsEveryWorkerOnceWithWorkerZeroOnTheCaller) {
    for (int32_t n : {-1, 0, 1, 2, 3, 8}) {
        SCOPED_TRACE(n);
        const int32_t expected = n < 1 ? 1 : n;
        // Indexed directly by the worker number, so it holds one counter per expected worker. The
        // counters are atomic because workers may run on different threads.
        std::vector<std::atomic<int32_t>> runs(static_cast<size_t>(expected));
        std::thread::id worker_zero;
        auralis::mel_parallel_for(n, [&](int32_t w) {
            runs[static_cast<size_t>(w)].fetch_add(1);
            // Only worker 0 writes this plain variable, and it is read after the call has
            // returned, so it needs no lock.
            if (w == 0) worker_zero = std::this_thread::get_id();
        });
        for (int32_t w = 0; w < expected; ++w) EXPECT_EQ(runs[static_cast<size_t>(w)].load(), 1) << w;
        EXPECT_EQ(worker_zero, std::this_thread::get_id());
    }
}

TEST(MelParallelFor, LowestFailingWorkerReachesTheCallerAfterAllEnded) {
    struct Case {
        int32_t n;
        std::vector<int32_t> failing;
        std::string expected;
    };
    // In the first case workers 3 and 1 both throw, and the caller must see "worker 1" whichever
    // threw first.
    for (const Case& c : std::vector<Case>{{4, {3, 1}, "worker 1"}, {4, {0, 2}, "worker 0"}, {1, {0}, "worker 0"}}) {
        std::atomic<int32_t> finished{0};
        try {
            auralis::mel_parallel_for(c.n, [&](int32_t w) {
                // Counted before the throw, so failing workers are included and the total must
                // still reach n.
                finished.fetch_add(1);
                for (int32_t f : c.failing) {
                    if (f == w) throw std::runtime_error("worker " + std::to_string(w));
                }
            });
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.expected);
        }
        EXPECT_EQ(finished.load(), c.n);
    }
}

}  // namespace
