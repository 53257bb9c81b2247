// The front ends' parallel loop over frames and its worker count. The loop
// runs body(worker) for workers 0 .. n-1, worker 0 on the calling thread, and
// returns when all have finished. An exception in one worker does not stop
// the others; after the join the failure to start a thread, or else the
// exception of the lowest-numbered worker, reaches the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace auralis {

// Workers for a clip of `frames` frames: a positive request as it is,
// otherwise cpu_thread_budget(8); at most one per frame and at least one.
int32_t frontend_worker_count(int32_t requested, size_t frames);

void mel_parallel_for(int32_t n, const std::function<void(int32_t worker)>& body);

}  // namespace auralis
