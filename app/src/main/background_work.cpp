/*
 * Supplies the thread bodies and the way to start them. Callers go through background_work, so
 * work placed in the managed state replaces the real set, including for spawn_or_die.
 */
#include "main/background_work.h"

#include <pthread.h>

#include <cstdlib>
#include <exception>
#include <thread>

#include "base/log_line.h"
#include "hub/history_import.h"
#include "main/commands_probe.h"
#include "main/dictation_worker.h"
#include "main/model_bootstrap.h"
#include "main/startup.h"
#include "main/wake_watcher.h"
#include "text/cue.h"
#include "text/insert_text.h"

namespace wordwhirl {
namespace {

Outcome spawn_detached(const std::string& name, std::function<void()> body) {
  try {
    // Name and body are owned by the thread, which outlives this call. The try covers only
    // starting it: an exception that escapes `body` ends the process.
    std::thread([name, body = std::move(body)] {
      // Linux refuses names over 15 bytes; the result is ignored, so such a thread runs without
      // the name.
      if (!name.empty()) pthread_setname_np(pthread_self(), name.c_str());
      body();
    }).detach();
  } catch (const std::exception& error) {
    return fail(error.what());
  }
  return success();
}

}  // namespace

BackgroundWork real_background_work() {
  BackgroundWork work;
  work.spawn = spawn_detached;
  work.dictation = dictation_worker;
  work.cue = play_cue;
  work.model_bootstrap = model_bootstrap;
  work.wake_watcher = run_wake_watcher;
  work.stats_import = stats_first_run_import;
  work.paste_again = paste_again_thread;
  work.probe = probe_thread;
  return work;
}

std::shared_ptr<BackgroundWork> background_work(const platform::AppHandle& app) {
  if (auto placed = app->state().get<BackgroundWork>()) return placed;
  // Built once, on first need, and shared by later callers.
  static const auto real = std::make_shared<BackgroundWork>(real_background_work());
  return real;
}

void spawn_or_die(const platform::AppHandle& app, const std::string& name,
                  std::function<void()> body) {
  auto started = background_work(app)->spawn(name, std::move(body));
  if (!started) exit_for_failed_thread(started.error());
}

void exit_for_failed_thread(const std::string& error) {
  exit_fatally("wordwhirl: could not start a thread: " + error);
}

}  // namespace wordwhirl
