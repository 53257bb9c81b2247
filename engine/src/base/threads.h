// Thread counts, the engine's small parallel-for and the cooperative abort
// check. The engine owns no thread: parallel_for starts plain threads for
// one call and joins them before it returns; graph computation uses the
// tensor library's own pool, sized per scheduler by default_thread_count.
#pragma once

#include <ggml-backend.h>

#include <cstdint>
#include <functional>

namespace auralis {

// The largest thread count the engine hands to the tensor library; a larger
// request (100000, say) would exceed its thread-pool limit and abort.
inline constexpr int32_t kMaxThreads = 512;

// The default for automatic thread counts is at most this many threads.
inline constexpr int32_t kDefaultThreadCap = 8;

// Cores of the process's affinity mask; the standard library's hardware
// concurrency when the query fails or the mask is empty; at least 1.
int32_t available_cores();

// Runs body(thread_index) on `threads` threads, the caller's thread being
// index 0, and returns when all have finished. With threads <= 1 the body
// runs on the caller's thread and an exception passes straight through.
// Otherwise an exception in one thread does not stop the others; once all
// are joined, a failure to start a thread is rethrown, else the exception
// of the lowest-numbered thread that raised one.
void parallel_for(int32_t threads, const std::function<void(int32_t thread_index)>& body);

// Runs task(i) for every i in [0, n), each exactly once, in increasing index
// order by whichever thread is free, on min(limit, n) threads (a limit of 0
// or less means the available cores; never more than kMaxThreads). Returns true when every task returned
// true; a false result does not stop the other items.
bool parallel_run(int32_t n, int32_t limit, const std::function<bool(int32_t item)>& task);

// The number of threads parallel_run uses for n items under `limit` when
// the process has `cores` cores (n > 0).
int32_t run_thread_count(int32_t n, int32_t limit, int32_t cores);

// The thread count for graph computation: a positive request as it is (up
// to kMaxThreads), otherwise the available cores clamped to 1..8. When a
// scheduler is given, the count is applied to each of its backends that
// offers "ggml_backend_set_n_threads"; graphics backends are left alone.
int32_t default_thread_count(ggml_backend_sched_t scheduler, int32_t requested);
// The same rule for a given core count, without a scheduler.
int32_t default_thread_count_for(int32_t requested, int32_t cores);

// Threads for work the engine parallelises itself: min(requested, cores)
// for a positive request, otherwise the available cores.
int32_t cpu_thread_budget(int32_t requested);
int32_t cpu_thread_budget_for(int32_t requested, int32_t cores);

// The abort check long loops call between steps. Works on any session type
// with the fields abort_cb (bool (*)(void*)), abort_user_data and aborted.
// True when the run must stop (the caller returns AURALIS_STATUS_ABORTED);
// the session is then marked aborted.
template <class Session>
bool session_check_abort(Session* session) {
    if (session == nullptr || session->abort_cb == nullptr) return false;
    if (!session->abort_cb(session->abort_user_data)) return false;
    session->aborted = true;
    return true;
}

}  // namespace auralis
