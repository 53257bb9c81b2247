#include "blocks/frontend/mel_parallel_for.h"

#include <algorithm>

#include "base/threads.h"

namespace auralis {

namespace {

constexpr int32_t kDefaultWorkers = 8;

}  // namespace

int32_t frontend_worker_count(int32_t requested, size_t frames) {
    const int32_t wanted = requested > 0 ? requested : cpu_thread_budget(kDefaultWorkers);
    const size_t capped = std::min(static_cast<size_t>(wanted), frames);
    return static_cast<int32_t>(std::max<size_t>(capped, 1));
}

// The engine's parallel-for has exactly the contract the front end needs.
void mel_parallel_for(int32_t n, const std::function<void(int32_t worker)>& body) { parallel_for(n, body); }

}  // namespace auralis
