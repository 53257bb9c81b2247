/*
 * Turns key presses and releases into recordings. The shared state is the pilot's `hold`:
 * `key_down` filters out key repeats, and `started_at` is set exactly while a recording is under
 * way. A press claims the start under the lock, then updates the bar, the capture thread, the cue
 * and the pages; a stop takes the start time out again and hands the held time to a worker.
 * Rebinding the key works on a state and lock of its own and touches `hold` just to clear a stale
 * press.
 */
#include "main/hotkey.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string_view>

#include "base/app_clock.h"
#include "base/guarded.h"
#include "base/log_line.h"
#include "config/settings_store.h"
#include "main/app_hooks.h"
#include "main/background_work.h"
#include "main/bar_line.h"
#include "main/desktop_utils.h"
#include "main/events.h"
#include "main/hud_bar.h"

namespace wordwhirl {
namespace {

using Clock = std::chrono::steady_clock;

// Both ends of a hold must be read through this function, since the held time is the difference of
// two readings of the application's clock.
Clock::time_point now_on(const platform::AppHandle& app) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(app_clock(app)->now()));
}

bool toggle_mode_now() { return toggle_mode_of(config_read()); }

// Marks the key down; none when the event is to be ignored (poisoned lock
// or a key repeat), else whether a recording is under way.
std::optional<bool> take_key_down(Pilot& pilot) {
  auto hold = pilot.hold.lock();
  if (!hold || (*hold)->key_down) return std::nullopt;
  (*hold)->key_down = true;
  return (*hold)->started_at.has_value();
}

// Sets the start time unless a recording began in the meantime.
bool claim_start(Pilot& pilot, Clock::time_point now) {
  // Test and set share one lock, so of two presses racing to start, one gets true and the other
  // backs off.
  auto hold = pilot.hold.lock();
  if (!hold || (*hold)->started_at) return false;
  (*hold)->started_at = now;
  return true;
}

void remember_foreground(const platform::AppHandle& app, Pilot& pilot) {
  auto& desktop = app->desktop();
  auto exe = foreground_exe(desktop, desktop.own_process_id());
  // With no program name to store, the one remembered earlier stays.
  if (!exe) return;
  if (auto last = pilot.last_foreground_exe.lock()) **last = std::move(*exe);
}

void start_recording(const platform::AppHandle& app, Pilot& pilot) {
  if (!claim_start(pilot, now_on(app))) return;
  remember_foreground(app, pilot);
  // The bar listens before the microphone is asked, so that a microphone
  // that cannot start replaces "Listening" with its error.
  emit_bar_phase(app, BarPhase::Recording);
  (void)pilot.capture_tx.send(CaptureStart{app});
  // The settings are read afresh here, so a changed cue setting counts from the next recording on.
  background_work(app)->cue(CueKind::Start, sound_cues_of(config_read()));
  (void)emit_to_all(app, event::kHoldStarted, hold_started_payload());
}

constexpr std::array<std::string_view, 4> kHoldKeyNames = {"fn", "right_option", "left_option",
                                                           "right_command"};

Guarded<std::vector<std::string>>& hold_key_list() {
  // Built on first use, so callers need not care about the order in which statics are initialised.
  static Guarded<std::vector<std::string>> list;
  return list;
}

}  // namespace

bool toggle_mode_of(const Json& settings) {
  auto value = settings.find("toggle_mode");
  return value != settings.end() && value->is_boolean() && value->get<bool>();
}

bool sound_cues_of(const Json& settings) {
  auto value = settings.find("sound_cues");
  return value == settings.end() || !value->is_boolean() || value->get<bool>();
}

void shortcut_handler(const platform::AppHandle& app, const platform::ShortcutEvent& event) {
  if (event.state == platform::KeyState::Pressed) {
    on_hotkey_pressed(app);
  } else {
    on_hotkey_released(app);
  }
}

void on_hotkey_pressed(const platform::AppHandle& app) {
  auto pilot = pilot_of(app);
  if (!pilot) return;
  auto recording = take_key_down(*pilot);
  if (!recording) return;
  // A press during a recording stops it in toggle mode and does nothing in hold mode. If the mode
  // changes from toggle to hold while recording, the next press is passed over here and its
  // release ends the recording.
  if (*recording) {
    if (toggle_mode_now()) stop_recording(app);
    return;
  }
  start_recording(app, *pilot);
}

void on_hotkey_released(const platform::AppHandle& app) {
  auto pilot = pilot_of(app);
  if (!pilot) return;
  {
    // This lock has to be released before `stop_recording`, which takes the same one.
    auto hold = pilot->hold.lock();
    if (!hold || !(*hold)->key_down) return;
    (*hold)->key_down = false;
  }
  if (!toggle_mode_now()) stop_recording(app);
}

void stop_recording(const platform::AppHandle& app) {
  auto pilot = pilot_of(app);
  if (!pilot) return;
  std::optional<Clock::time_point> started;
  {
    auto hold = pilot->hold.lock();
    if (!hold) return;
    // Taking the start time out makes a stop happen once: a second caller finds none and returns
    // below.
    started = std::exchange((*hold)->started_at, std::nullopt);
  }
  if (!started) return;
  const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(now_on(app) - *started);
  // A negative count is cut to 0, because the cast would turn -5 ms into a number close to 2^64.
  const std::uint64_t held_ms = held.count() > 0 ? static_cast<std::uint64_t>(held.count()) : 0;
  InsertMethod method = InsertMethod::TypistText;
  if (auto current = pilot->insert_method.lock()) method = **current;
  auto work = background_work(app);
  // The worker gets copies of everything it uses, as it may run on after this call has returned.
  spawn_or_die(app, "", [work, capture = pilot->capture_tx, held_ms, app, method] {
    work->dictation(capture, held_ms, app, method);
  });
}

void finish_with_error(const platform::AppHandle& app, std::uint64_t held_ms,
                       const std::string& message) {
  write_stderr_line("[hotkey] " + message);
  // The generation ties the idle timer to this very error, so a recording started in the meantime
  // keeps its own phase.
  const std::uint64_t generation = emit_bar_phase(app, BarPhase::Error, bar_line(message));
  start_hud_idle_timer({app, kDoneIdleDelay, generation});
  emit_hold_ended(app, held_ms, false, std::nullopt, std::nullopt);
}

Outcome rebind_hotkey(const platform::AppHandle& app, platform::FunctionKey code) {
  auto pilot = pilot_of(app);
  if (!pilot) return fail(kPoisonedLock);
  // Held until the function returns, so two rebinds cannot mix their unregister and register
  // calls.
  auto hotkey = pilot->registered_hotkey.lock();
  if (!hotkey) return fail(hotkey.error());
  HotkeyState& state = **hotkey;
  // The shortcut needs both conditions: the same key with `registered` false, after an earlier
  // failure, is tried again.
  if (state.code == code && state.registered) return success();
  auto& shortcut = app->shortcut();
  const bool had_key = state.registered;
  if (had_key) (void)shortcut.unregister_key(state.code);
  auto registered = shortcut.register_key(code);
  if (!registered) {
    // `state.code` still names the old key here. If that key cannot be had back either,
    // `registered` turns false and the next rebind will not try to unregister it.
    state.registered = had_key && shortcut.register_key(state.code).ok();
    return fail("hotkey " + platform::function_key_name(code) + " is in use by another app (" +
                registered.error() + ")");
  }
  state.code = code;
  state.registered = true;
  // The phase is taken out as it is used, so the "key is taken" error is ended once.
  if (state.taken_phase) end_mended_error(app, *std::exchange(state.taken_phase, std::nullopt));
  // A key-up lost while the keys changed must not block the next press.
  if (auto hold = pilot->hold.lock()) (*hold)->key_down = false;
  return success();
}

std::vector<std::string> parse_hold_keys(const Json& settings) {
  std::vector<std::string> keys;
  auto value = settings.find("hold_keys");
  if (value == settings.end() || !value->is_array()) return keys;
  for (const auto& element : *value) {
    if (element.is_string()) keys.push_back(element.get<std::string>());
  }
  return keys;
}

void set_hold_keys(const std::vector<std::string>& keys) {
  // When the lock is poisoned the old list stays as it was.
  auto list = hold_key_list().lock();
  if (!list) return;
  (*list)->clear();
  for (const auto& key : keys) {
    // Unknown names are dropped silently; order and duplicates are kept, so "fn", "x", "fn"
    // becomes "fn", "fn".
    if (std::find(kHoldKeyNames.begin(), kHoldKeyNames.end(), key) != kHoldKeyNames.end()) {
      (*list)->push_back(key);
    }
  }
}

std::vector<std::string> current_hold_keys() { return *hold_key_list().lock_even_if_poisoned(); }

Outcome set_insert_method(Pilot& pilot, InsertMethod method) {
  auto current = pilot.insert_method.lock();
  if (!current) return fail(current.error());
  **current = method;
  return success();
}

}  // namespace wordwhirl
