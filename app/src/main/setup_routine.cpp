/*
 * Brings the application up: reads the settings, registers the hotkey, places the bar, shows it
 * idle and then starts the background threads. The outcome of the registration goes into Pilot at
 * once, but a refused key is reported only at the end. The bar's place is worked out by two pure
 * functions, apart from the window calls that apply it.
 */
#include "main/setup_routine.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log_line.h"
#include "base/utf8.h"
#include "config/settings_store.h"
#include "main/app_hooks.h"
#include "main/background_work.h"
#include "main/events.h"
#include "main/hotkey.h"
#include "main/hud_bar.h"
#include "main/model_bootstrap_runs.h"
#include "main/pilot.h"

namespace wordwhirl {
namespace {

// In logical units, so bar_margin multiplies it by the monitor's scale: 72 pixels at 1.0, 144 at
// 2.0.
constexpr double kBarLiftLogical = 72.0;
constexpr const char* kMessageBoxTitle = "Wordwhirl";

// The hotkey in force: the configured one, or F9 after a log line when the
// configured text names no function key (a value that is no text counts as
// "f9" without one).
platform::FunctionKey configured_hotkey(const Json& settings) {
  auto value = settings.find("hotkey");
  if (value == settings.end() || !value->is_string()) return platform::FunctionKey::F9;
  const auto& text = value->get_ref<const std::string&>();
  if (auto key = parse_hotkey(text)) return *key;
  write_stderr_line("[hotkey] config hotkey " + quote_text(text) + " is not f1..f24; using F9");
  return platform::FunctionKey::F9;
}

// Key and flag change under one lock, so a reader never sees the new key with the old flag. When
// the lock can't be had, nothing is recorded.
void store_registration(Pilot& pilot, platform::FunctionKey key, bool registered) {
  auto hotkey = pilot.registered_hotkey.lock();
  if (!hotkey) return;
  (*hotkey)->code = key;
  (*hotkey)->registered = registered;
}

void start_background_threads(const platform::AppHandle& app) {
  // A bootstrap thread that can't start is handed to exit_for_failed_thread, while a missing wake
  // watcher below costs only a log line.
  if (auto started = start_model_bootstrap(app); !started) exit_for_failed_thread(started.error());
  auto work = background_work(app);
  auto wake = work->spawn("brindle-wake", [work, app] { work->wake_watcher(app); });
  if (!wake) write_stderr_line("[engine] wake watcher did not start: " + wake.error());
  spawn_or_die(app, "", [work] { work->stats_import(); });
}

void report_taken_hotkey(const platform::AppHandle& app, platform::FunctionKey key,
                         const std::string& reason) {
  const std::string name = platform::function_key_name(key);
  const std::string message = hotkey_taken_message(key);
  write_stderr_line("[hotkey] register " + name + " failed (" + reason + "): " + message);
  // The phase number is kept in Pilot beside the key, so that the code that later registers a key
  // can tell which bar phase is the message to withdraw.
  const std::uint64_t phase = emit_bar_phase(app, BarPhase::Error, hotkey_taken_bar_text(key));
  if (auto pilot = pilot_of(app)) {
    if (auto hotkey = pilot->registered_hotkey.lock()) (*hotkey)->taken_phase = phase;
  }
  // The box gets a thread of its own, so set-up returns without waiting for the user to close it.
  spawn_or_die(app, "",
               [app, message] { app->desktop().show_warning_box(kMessageBoxTitle, message); });
}

}  // namespace

std::int32_t bar_margin(double scale_factor) {
  const double margin = kBarLiftLogical * scale_factor;
  // A NaN would pass through the clamp below, and converting it to an integer is undefined.
  if (std::isnan(margin)) return 0;
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  constexpr double kMin = std::numeric_limits<std::int32_t>::min();
  // Truncates toward zero, then clamps before the cast: a scale of 1.3 gives 93.6 and so 93, and
  // an infinite scale gives the largest 32-bit value.
  return static_cast<std::int32_t>(std::clamp(std::trunc(margin), kMin, kMax));
}

platform::PhysicalPosition bar_position(const platform::Monitor& monitor,
                                        platform::PhysicalSize bar_size) {
  // 64-bit intermediates, saturated back to 32 bits, so extreme sizes
  // cannot overflow.
  auto clamp32 = [](std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
  };
  const std::int64_t margin = bar_margin(monitor.scale_factor);
  // Centres the bar: a work area 1920 wide and a bar of 400 leave 1520, so it starts 760 from the
  // left edge. A bar wider than the work area gives 0 and starts at that edge.
  const std::int64_t free_width =
      std::max<std::int64_t>(0, std::int64_t{monitor.work_size.width} - bar_size.width);
  // With a height of 1040, a bar of 60 and a margin of 72, the top lands at 908 and the bottom at
  // 968, 72 above the lower edge. When bar and margin don't fit, 0 puts the bar at the top of the
  // work area.
  const std::int64_t free_height = std::max<std::int64_t>(
      0, std::int64_t{monitor.work_size.height} - (margin + bar_size.height));
  return {clamp32(monitor.work_position.x + free_width / 2),
          clamp32(monitor.work_position.y + free_height)};
}

void place_bar(const platform::AppHandle& app) {
  auto bar = app->window(kBarWindow);
  if (!bar) return;
  auto monitor = bar->current_monitor();
  // The query can fail, or succeed and name no monitor; either way the bar stays where it is and
  // set-up goes on.
  if (!monitor || !*monitor) return;
  auto size = bar->outer_size();
  if (!size) return;
  (void)bar->set_position(bar_position(**monitor, *size));
  (void)bar->set_ignore_cursor_events(true);
}

std::string hotkey_taken_bar_text(platform::FunctionKey key) {
  return platform::function_key_name(key) + " is in use by another app";
}

std::string hotkey_taken_message(platform::FunctionKey key) {
  return platform::function_key_name(key) +
         " is in use by another app, probably another Wordwhirl or an older Brindle. Dictation is "
         "off until it is free; close the other one and restart Wordwhirl, or pick another key in "
         "Settings.";
}

void app_setup(const platform::AppHandle& app) {
  const Json settings = config_read();
  const platform::FunctionKey key = configured_hotkey(settings);
  write_stderr_line("[hotkey] " + platform::function_key_name(key) +
                    ", toggle_mode=" + (toggle_mode_of(settings) ? "true" : "false"));
  const Outcome registered = app->shortcut().register_key(key);
  auto pilot = pilot_of(app);
  // A refused key is stored too, with the flag false, so Pilot names the key that was wanted.
  if (pilot) store_registration(*pilot, key, registered.ok());
  set_hold_keys(parse_hold_keys(settings));
  write_stderr_line("[modkey] modifier hold keys are macOS only for now");
  // The bar is idle before the model bootstrap starts: a bootstrap that
  // fails at once (offline, no model) then leaves its error on the bar
  // instead of being followed by this idle phase.
  place_bar(app);
  const std::uint64_t generation = emit_bar_phase(app, BarPhase::Idle);
  start_hud_idle_timer({app, std::chrono::nanoseconds(0), generation});
  start_background_threads(app);
  // Comes after the idle phase, which would otherwise replace the error on the bar.
  if (!registered) report_taken_hotkey(app, key, registered.error());
}

}  // namespace wordwhirl
