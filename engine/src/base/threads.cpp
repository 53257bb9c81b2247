/*
 * Chooses thread counts and runs work on short-lived threads. parallel_run sizes the job with
 * run_thread_count, then parallel_for starts the threads, which draw item numbers from a shared
 * counter until none are left. The *_for functions hold the count rules for a given number of
 * cores, and their counterparts supply the number from available_cores.
 */
#include "base/threads.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

#include "base/platform.h"

namespace auralis {

int32_t available_cores() {
    const int32_t from_mask = affinity_core_count();
    if (from_mask > 0) return from_mask;
    const unsigned hardware = std::thread::hardware_concurrency();
    if (hardware == 0) return 1;
    return static_cast<int32_t>(std::min<unsigned>(hardware, static_cast<unsigned>(kMaxThreads)));
}

void parallel_for(int32_t threads, const std::function<void(int32_t)>& body) {
    if (threads <= 1) {
        body(0);
        return;
    }
    // One slot per thread index, so threads store their exceptions without a lock; the joins make
    // the slots readable afterwards.
    std::vector<std::exception_ptr> errors(static_cast<size_t>(threads));
    auto run_guarded = [&](int32_t index) {
        try {
            body(index);
        } catch (...) {
            errors[static_cast<size_t>(index)] = std::current_exception();
        }
    };

    std::vector<std::thread> workers;
    workers.reserve(static_cast<size_t>(threads - 1));
    std::exception_ptr launch_error;
    for (int32_t index = 1; index < threads; ++index) {
        try {
            workers.emplace_back(run_guarded, index);
        } catch (...) {
            launch_error = std::current_exception();
            // Stops launching but falls through to the joins, since destroying a joinable
            // std::thread ends the process. Threads already started finish their work; the
            // caller's own share is skipped.
            break;
        }
    }
    if (!launch_error) run_guarded(0);
    for (std::thread& worker : workers) worker.join();

    if (launch_error) std::rethrow_exception(launch_error);
    for (const std::exception_ptr& error : errors) {
        if (error) std::rethrow_exception(error);
    }
}

int32_t run_thread_count(int32_t n, int32_t limit, int32_t cores) {
    const int32_t allowed = limit > 0 ? limit : cores;
    // For 3 items, no limit and 8 cores this gives min(8, 3, 512) = 3; the outer max keeps the
    // result at 1 or more.
    return std::max(1, std::min({allowed, n, kMaxThreads}));
}

bool parallel_run(int32_t n, int32_t limit, const std::function<bool(int32_t)>& task) {
    if (n <= 0) return true;
    // A positive limit is passed in place of the core count, which run_thread_count then ignores,
    // so the system is not asked.
    const int32_t threads = run_thread_count(n, limit, limit > 0 ? limit : available_cores());
    std::atomic<int32_t> next{0};
    std::atomic<bool> ok{true};
    parallel_for(threads, [&](int32_t) {
        // fetch_add gives each number to one thread only; a thread stops at the first number that
        // is n or more.
        for (int32_t item = next.fetch_add(1); item < n; item = next.fetch_add(1)) {
            if (!task(item)) ok.store(false);
        }
    });
    return ok.load();
}

int32_t default_thread_count_for(int32_t requested, int32_t cores) {
    if (requested > 0) return std::min(requested, kMaxThreads);
    // With no request, 16 cores give 8 threads and 0 cores give 1.
    return std::clamp(cores, 1, kDefaultThreadCap);
}

int32_t default_thread_count(ggml_backend_sched_t scheduler, int32_t requested) {
    const int32_t count = default_thread_count_for(requested, requested > 0 ? requested : available_cores());
    if (scheduler == nullptr) return count;
    const int n_backends = ggml_backend_sched_get_n_backends(scheduler);
    for (int i = 0; i < n_backends; ++i) {
        ggml_backend_t backend = ggml_backend_sched_get_backend(scheduler, i);
        ggml_backend_dev_t device = backend ? ggml_backend_get_device(backend) : nullptr;
        ggml_backend_reg_t registry = device ? ggml_backend_dev_backend_reg(device) : nullptr;
        if (registry == nullptr) continue;
        // The setter is looked up by name because it is optional; a backend whose registry lacks
        // it is skipped.
        auto set_threads = reinterpret_cast<ggml_backend_set_n_threads_t>(
            ggml_backend_reg_get_proc_address(registry, "ggml_backend_set_n_threads"));
        if (set_threads != nullptr) set_threads(backend, count);
    }
    return count;
}

int32_t cpu_thread_budget_for(int32_t requested, int32_t cores) {
    return requested > 0 ? std::min(requested, cores) : cores;
}

int32_t cpu_thread_budget(int32_t requested) { return cpu_thread_budget_for(requested, available_cores()); }

}  // namespace auralis
