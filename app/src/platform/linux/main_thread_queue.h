#pragma once
// Hands work to the GTK main thread in the order it was posted.
//
// One queue serves the whole shell, so that everything one thread posts (page
// events, window changes, command answers) runs in that thread's order. Work
// posted before the main loop runs waits for it.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace wordwhirl::platform::gtk {

class MainThreadQueue {
 public:
  MainThreadQueue();

  // Marks the calling thread as the one that runs the GTK main loop.
  void adopt_current_thread();
  bool on_main_thread() const;

  // Runs `work` on the main thread, after everything posted before it.
  void post(std::function<void()> work);

 private:
  struct Shared {
    std::mutex mutex;
    std::deque<std::function<void()>> pending;
    bool drain_scheduled = false;
  };
  static int drain(void* shared);

  std::shared_ptr<Shared> shared_;
  std::thread::id main_thread_;
};

}  // namespace wordwhirl::platform::gtk
