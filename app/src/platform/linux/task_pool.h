#pragma once
// The shell's worker threads for asynchronous tasks.

#include <cstddef>
#include <functional>
#include <memory>

namespace wordwhirl::platform::gtk {

class TaskPool {
 public:
  explicit TaskPool(std::size_t threads);
  // Queued tasks that have not started are dropped; running ones finish on
  // their own (the threads are detached and keep what they use alive).
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void spawn(std::function<void()> task);

 private:
  struct Shared;
  static void work(const std::shared_ptr<Shared>& shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace wordwhirl::platform::gtk
