/*
 * Runs queued functions on detached threads that share one locked queue.
 */
#include "platform/linux/task_pool.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace wordwhirl::platform::gtk {

// Owned jointly by the pool and its threads, so a thread still busy when the pool is destroyed can
// safely lock the mutex afterwards.
struct TaskPool::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  bool stopping = false;
};

void TaskPool::work(const std::shared_ptr<Shared>& shared) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(shared->mutex);
      shared->wake.wait(lock, [&] { return shared->stopping || !shared->tasks.empty(); });
      // Tested before taking a task, so stopping wins over waiting work.
      if (shared->stopping) return;
      task = std::move(shared->tasks.front());
      shared->tasks.pop_front();
    }
    try {
      // Runs without the lock, so a task may itself call spawn and others can proceed.
      task();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "[wordwhirl] a background task failed: %s\n", error.what());
    }
  }
}

TaskPool::TaskPool(std::size_t threads) : shared_(std::make_shared<Shared>()) {
  for (std::size_t i = 0; i < threads; ++i) {
    std::thread([shared = shared_] { work(shared); }).detach();
  }
}

// Drops the tasks not yet begun and does not wait for running ones, which must not rely on
// anything that dies with the pool's owner.
TaskPool::~TaskPool() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    shared_->tasks.clear();
  }
  shared_->wake.notify_all();
}

void TaskPool::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) return;
    shared_->tasks.push_back(std::move(task));
  }
  shared_->wake.notify_one();
}

}  // namespace wordwhirl::platform::gtk
