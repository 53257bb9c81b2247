/*
 * Lets overlapping model loads tell, from inside their own bodies, whether a newer one has begun.
 * A start takes a generation under the lock and passes it to the spawned thread, where a scope
 * object holds it in a thread-local while the body runs and then ends the run.
 */
#include "main/model_bootstrap_runs.h"

#include <optional>

#include "main/background_work.h"

namespace wordwhirl {
namespace {

// The generation of the bootstrap run on this thread, if it is one.
thread_local std::optional<std::uint64_t> this_thread_run;

// Ends the thread's run also when its body fails inside.
struct RunOnThisThread {
  RunOnThisThread(BootstrapRuns& runs, std::uint64_t generation) : runs(runs) {
    this_thread_run = generation;
  }
  ~RunOnThisThread() {
    this_thread_run.reset();
    runs.end();
  }
  RunOnThisThread(const RunOnThisThread&) = delete;
  RunOnThisThread& operator=(const RunOnThisThread&) = delete;

  BootstrapRuns& runs;
};

}  // namespace

std::uint64_t BootstrapRuns::begin() {
  std::lock_guard lock(mutex_);
  ++running_;
  return ++newest_;
}

void BootstrapRuns::end() {
  std::lock_guard lock(mutex_);
  // The count is unsigned: without the test, an end too many would wrap 0 to the largest value.
  if (running_ > 0) --running_;
}

bool BootstrapRuns::is_newest(std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  return generation == newest_;
}

std::uint64_t BootstrapRuns::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::shared_ptr<BootstrapRuns> bootstrap_runs(const platform::AppHandle& app) {
  app->state().manage(std::make_shared<BootstrapRuns>());  // refused when already placed
  return app->state().get<BootstrapRuns>();
}

Outcome start_model_bootstrap(const platform::AppHandle& app) {
  auto runs = bootstrap_runs(app);
  auto work = background_work(app);
  // Taken before the spawn, so the order of the starts decides which run is newest, not the order
  // in which the threads get to run.
  const std::uint64_t generation = runs->begin();
  auto started = work->spawn("", [app, runs, work, generation] {
    RunOnThisThread run(*runs, generation);
    work->model_bootstrap(app);
  });
  // No thread means no scope object to end the run, so the count is taken back here.
  if (!started) runs->end();
  return started;
}

bool bootstrap_may_publish(const platform::AppHandle& app) {
  return this_thread_run && bootstrap_runs(app)->is_newest(*this_thread_run);
}

}  // namespace wordwhirl
