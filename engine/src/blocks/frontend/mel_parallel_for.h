// The front end's own parallel loop: runs body(worker) for workers 0 .. n-1,
// worker 0 on the calling thread, and returns when all have finished. An
// exception in one worker does not stop the others; after the join the
// failure to start a thread, or else the exception of the lowest-numbered
// worker, reaches the caller.
#pragma once

#include <cstdint>
#include <functional>

namespace auralis {

void mel_parallel_for(int32_t n, const std::function<void(int32_t worker)>& body);

}  // namespace auralis
