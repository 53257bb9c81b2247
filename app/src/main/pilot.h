#pragma once
// The application state: one record for the life of the process, kept in the
// shell's managed state, each part behind its own lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/capture_command.h"
#include "base/channel.h"
#include "base/guarded.h"
#include "main/engine_host.h"
#include "platform/shell.h"
#include "platform/shortcut.h"
#include "text/insert_text.h"

namespace wordwhirl {

struct HoldState {
  // Set exactly while a recording is under way.
  std::optional<std::chrono::steady_clock::time_point> started_at;
  // True between a handled key-down and the next key-up (suppresses repeats).
  bool key_down = false;
};

struct HotkeyState {
  platform::FunctionKey code = platform::FunctionKey::F9;
  bool registered = false;
  // The bar phase that says the key is taken, until a key is registered.
  std::optional<std::uint64_t> taken_phase;
};

struct DownloadProgress {
  std::uint64_t received = 0;
  std::uint64_t total = 0;
};

// Whoever needs both `registered_hotkey` and `hold` takes
// `registered_hotkey` first.
struct Pilot {
  explicit Pilot(Sender<CaptureCommand> capture) : capture_tx(std::move(capture)) {}

  const Sender<CaptureCommand> capture_tx;
  Guarded<HoldState> hold;
  Guarded<std::shared_ptr<LoadedEngine>> engine;  // null: none loaded
  Guarded<std::optional<std::string>> engine_error;
  // The bar phase that shows `engine_error`, until a load succeeds.
  Guarded<std::optional<std::uint64_t>> engine_error_phase;
  Guarded<std::string> history_query;
  Guarded<std::optional<std::string>> last_foreground_exe;
  Guarded<std::uint64_t> bar_generation;
  Guarded<std::optional<DownloadProgress>> download_progress;
  Guarded<HotkeyState> registered_hotkey;
  Guarded<InsertMethod> insert_method{InsertMethod::TypistText};
  std::atomic<int> model_loading{0};  // model bootstraps running now
};

// The application's Pilot; null before start-up has placed it.
inline std::shared_ptr<Pilot> pilot_of(const platform::AppHandle& app) {
  return app->state().get<Pilot>();
}

// Whether `Pilot.engine` holds an engine (false when its lock is poisoned).
inline bool engine_loaded(Pilot& pilot) {
  auto engine = pilot.engine.lock();
  return engine && **engine != nullptr;
}

}  // namespace wordwhirl
