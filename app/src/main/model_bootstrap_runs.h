#pragma once
// Model bootstraps may overlap: a change of `model` or `device` starts one
// while the start-up load still runs. Each start takes a new generation;
// only the newest run may publish its engine, its error and its bar phase,
// so an older load that finishes late cannot overwrite a newer one. The
// running count tells `engine_retry` whether any load is under way.

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/result.h"
#include "platform/shell.h"

namespace wordwhirl {

class BootstrapRuns {
 public:
  // Counts a new run and returns its generation, newer than all before.
  std::uint64_t begin();
  // The run has ended, whatever its outcome.
  void end();
  bool is_newest(std::uint64_t generation) const;
  std::uint64_t running() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t newest_ = 0;
  std::uint64_t running_ = 0;
};

// The application's runs, placed in its managed state at first use.
std::shared_ptr<BootstrapRuns> bootstrap_runs(const platform::AppHandle& app);

// Starts the model bootstrap on a detached thread as a new run, counted
// from now until its body returns. The error is the system's text when the
// thread could not be started (the run is then not counted).
Outcome start_model_bootstrap(const platform::AppHandle& app);

// Inside a bootstrap body: whether this thread's run is still the newest,
// so that what it loaded may be published. False on any other thread.
bool bootstrap_may_publish(const platform::AppHandle& app);

}  // namespace wordwhirl
