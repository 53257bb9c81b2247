#include "platform/linux/main_thread_queue.h"

#include <glib.h>

namespace wordwhirl::platform::gtk {
namespace {

void release_shared(void* holder) { delete static_cast<std::shared_ptr<void>*>(holder); }

}  // namespace

MainThreadQueue::MainThreadQueue() : shared_(std::make_shared<Shared>()) {}

void MainThreadQueue::adopt_current_thread() { main_thread_ = std::this_thread::get_id(); }

bool MainThreadQueue::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void MainThreadQueue::post(std::function<void()> work) {
  bool schedule = false;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->pending.push_back(std::move(work));
    schedule = !shared_->drain_scheduled;
    shared_->drain_scheduled = true;
  }
  if (!schedule) return;
  // The source keeps the queue alive until it has run.
  auto* holder = new std::shared_ptr<void>(shared_);
  g_idle_add_full(G_PRIORITY_DEFAULT, reinterpret_cast<GSourceFunc>(&MainThreadQueue::drain),
                  holder, release_shared);
}

// Runs what was queued when it started, then lets GTK breathe before the
// next batch, so that a busy sender cannot starve drawing and input.
int MainThreadQueue::drain(void* holder) {
  Shared& shared = *static_cast<Shared*>(static_cast<std::shared_ptr<void>*>(holder)->get());
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(shared.mutex);
    batch.swap(shared.pending);
  }
  for (auto& work : batch) work();
  std::lock_guard lock(shared.mutex);
  if (!shared.pending.empty()) return G_SOURCE_CONTINUE;
  shared.drain_scheduled = false;
  return G_SOURCE_REMOVE;
}

}  // namespace wordwhirl::platform::gtk
