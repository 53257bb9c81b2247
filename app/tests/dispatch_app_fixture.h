#pragma once
// An application on the headless shell for the hotkey, setup and command
// tests: the application state, a virtual clock, its own settings file, the
// windows `main` and `bar`, the dispatcher installed, and background work
// that records what would run instead of running it.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bar_phases_sent.h"
#include "config/json.h"
#include "main/app_hooks.h"
#include "main/background_work.h"
#include "main/engine_host.h"
#include "main/pilot.h"
#include "platform/headless/headless_shell.h"
#include "platform/headless/virtual_clock.h"
#include "temp_settings.h"
#include "update/update_tasks.h"

namespace wordwhirl::testing {

struct DictationOrder {
  std::uint64_t held_ms = 0;
  InsertMethod method = InsertMethod::TypistText;
};

struct PasteOrder {
  InsertMethod method = InsertMethod::TypistText;
  std::string text;
};

// What the background work was asked to do.
struct WorkRecord {
  std::vector<std::string> thread_names;
  std::vector<DictationOrder> dictations;
  std::vector<bool> start_cues;  // the `enabled` of each start cue
  int bootstraps = 0;
  int wake_watchers = 0;
  int stats_imports = 0;
  std::vector<PasteOrder> pastes;
  std::vector<std::uint64_t> probes;
};

class AppFixture : public ::testing::Test {
 protected:
  AppFixture() : channel_(make_channel<CaptureCommand>()) {
    shell->state().manage(std::make_shared<Pilot>(channel_.first));
    shell->state().manage<platform::Clock>(clock);
    shell->state().manage(std::make_shared<Pending>());
    shell->state().manage(recording_work());
    shell->set_command_handler(dispatch_command);
    bar = shell->add_window("bar", false);
    main_window = shell->add_window("main", true);
  }

  Pilot& pilot() { return *pilot_of(shell); }

  // The receiving end of the capture command channel, for a test that
  // stands in for the capture thread.
  Receiver<CaptureCommand> take_capture_commands() { return std::move(channel_.second); }

  // An engine record without a session, for the commands that only report.
  static std::shared_ptr<LoadedEngine> loaded_engine(std::string device,
                                                     std::filesystem::path model_path) {
    return std::make_shared<LoadedEngine>(std::vector<std::string>{}, std::move(model_path),
                                          std::move(device),
                                          bindings::EngineSession(nullptr, nullptr));
  }

  WorkRecord record() {
    std::lock_guard lock(state_->mutex);
    return state_->record;
  }

  // From now on threads wait in a queue until run_threads().
  void defer_threads() { state_->deferred = true; }
  void run_threads() {
    for (;;) {
      std::function<void()> body;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->queue.empty()) return;
        body = std::move(state_->queue.front());
        state_->queue.pop_front();
      }
      body();
    }
  }
  // Thread starts fail with this system text from now on.
  void fail_thread_starts(std::string error) { state_->spawn_error = std::move(error); }

  platform::headless::CommandAnswer invoke(const std::string& name,
                                           std::optional<std::string> arguments = "{}") {
    auto pending = shell->invoke(name, std::move(arguments));
    EXPECT_TRUE(pending.handled()) << name;
    if (!pending.answer()) shell->run_tasks();  // a command that runs as a task
    auto answer = pending.answer();
    EXPECT_TRUE(answer.has_value()) << name << " gave no answer";
    return answer.value_or(platform::headless::CommandAnswer{false, "<no answer>"});
  }

  // The phase names of the `bar-phase` events sent so far.
  std::vector<std::string> phases() const { return bar_phases_sent(*shell); }

  TempSettings settings;
  std::shared_ptr<platform::headless::HeadlessShell> shell =
      platform::headless::HeadlessShell::create();
  std::shared_ptr<platform::headless::VirtualClock> clock =
      std::make_shared<platform::headless::VirtualClock>();
  std::shared_ptr<platform::headless::HeadlessWindow> bar;
  std::shared_ptr<platform::headless::HeadlessWindow> main_window;

 private:
  struct State {
    std::mutex mutex;
    WorkRecord record;
    bool deferred = false;
    std::optional<std::string> spawn_error;
    std::deque<std::function<void()>> queue;
  };

  std::shared_ptr<BackgroundWork> recording_work() {
    auto state = state_;
    auto work = std::make_shared<BackgroundWork>();
    auto note = [state](auto change) {
      std::lock_guard lock(state->mutex);
      change(state->record);
    };
    work->spawn = [state](const std::string& name, std::function<void()> body) -> Outcome {
      {
        std::lock_guard lock(state->mutex);
        if (state->spawn_error) return fail(*state->spawn_error);
        state->record.thread_names.push_back(name);
        if (state->deferred) {
          state->queue.push_back(std::move(body));
          return success();
        }
      }
      body();
      return success();
    };
    work->dictation = [note](Sender<CaptureCommand>, std::uint64_t held_ms, platform::AppHandle,
                             InsertMethod method) {
      note([&](WorkRecord& r) { r.dictations.push_back({held_ms, method}); });
    };
    work->cue = [note](CueKind kind, bool enabled) {
      if (kind == CueKind::Start) note([&](WorkRecord& r) { r.start_cues.push_back(enabled); });
    };
    work->model_bootstrap = [note](platform::AppHandle) {
      note([](WorkRecord& r) { ++r.bootstraps; });
    };
    work->wake_watcher = [note](platform::AppHandle) {
      note([](WorkRecord& r) { ++r.wake_watchers; });
    };
    work->stats_import = [note] { note([](WorkRecord& r) { ++r.stats_imports; }); };
    work->paste_again = [note](InsertMethod method, std::string text) {
      note([&](WorkRecord& r) { r.pastes.push_back({method, text}); });
    };
    work->probe = [note](platform::AppHandle, std::uint64_t delay) {
      note([&](WorkRecord& r) { r.probes.push_back(delay); });
    };
    return work;
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::pair<Sender<CaptureCommand>, Receiver<CaptureCommand>> channel_;
};

}  // namespace wordwhirl::testing
