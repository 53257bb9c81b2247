/*
 * Keeps threads counting until the destructor raises their shared stop flag and joins them, or
 * their common deadline passes.
 */
#include "busy_cores.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "bench_common.h"

namespace bench {

BusyCores::BusyCores(int32_t workers, double limit_seconds) {
    const double deadline = now_seconds() + limit_seconds;
    for (int32_t i = 0; i < workers; ++i) {
        threads_.emplace_back([this, deadline] {
            // volatile stops the compiler from removing the additions.
            volatile uint64_t sink = 0;
            while (!stop_.load(std::memory_order_relaxed)) {
                for (int k = 0; k < 100000; ++k) sink = sink + uint64_t(k);
                // Flag and clock are checked once per 100000 additions, so joining waits for one
                // batch at most.
                if (now_seconds() > deadline) break;
            }
        });
    }
}

BusyCores::~BusyCores() {
    stop_.store(true);
    for (std::thread& t : threads_) t.join();
}

int32_t busy_workers_argument(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--busy") == 0) return std::max(0, std::atoi(argv[i + 1]));
    }
    return 0;
}

}  // namespace bench
