#pragma once
// The detached work that the hotkey, the setup routine and the page commands
// start: which body each thread runs and how a thread is started. Tests
// place their own BackgroundWork in the managed state; the application uses
// the real bodies on real threads.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/capture_command.h"
#include "base/channel.h"
#include "platform/result.h"
#include "platform/shell.h"
#include "text/cue.h"
#include "text/insert_text.h"

namespace wordwhirl {

struct BackgroundWork {
  // Starts `body` on a detached thread (named when `name` is not empty).
  // The error is the system's text for why the thread could not start.
  std::function<Outcome(const std::string& name, std::function<void()> body)> spawn;

  std::function<void(Sender<CaptureCommand>, std::uint64_t held_ms, platform::AppHandle,
                     InsertMethod)>
      dictation;
  std::function<void(CueKind, bool enabled)> cue;
  std::function<void(platform::AppHandle)> model_bootstrap;
  std::function<void(platform::AppHandle)> wake_watcher;
  std::function<void()> stats_import;
  std::function<void(InsertMethod, std::string)> paste_again;
  std::function<void(platform::AppHandle, std::uint64_t delay_seconds)> probe;
};

// The real bodies on detached system threads.
BackgroundWork real_background_work();

// The work placed in the application's managed state, else the real one.
std::shared_ptr<BackgroundWork> background_work(const platform::AppHandle& app);

// A thread the application cannot do without could not start: one line on
// the standard error stream, then the process ends.
[[noreturn]] void exit_for_failed_thread(const std::string& error);

// Starts a thread the application cannot do without, or ends the process.
void spawn_or_die(const platform::AppHandle& app, const std::string& name,
                  std::function<void()> body);

}  // namespace wordwhirl
