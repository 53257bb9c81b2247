#pragma once
// The heads-up bar: its phases and level meter, the settings that show or
// hide it, and the idle timer that returns it to idle and later hides it.
// Every phase change advances a generation, so a timer never undoes a
// newer phase.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "capture/capture_ports.h"
#include "config/json.h"
#include "platform/result.h"
#include "platform/shell.h"

namespace wordwhirl {

enum class BarPhase { Idle, Recording, Transcribing, Done, Error };

// "idle", "recording", "transcribing", "done", "error".
const char* bar_phase_name(BarPhase phase);

struct HudSettings {
  bool hud = true;
  bool hud_idle_visible = true;
  std::uint64_t hud_idle_hide_s = 8;
};

// The three bar settings of a merged settings object; a value of the wrong
// kind gives its default (for `hud_idle_hide_s`, anything but a whole
// number written without fraction, exponent or sign gives 8).
HudSettings hud_settings_from(const Json& settings);
// The bar settings of the current settings file.
HudSettings hud_settings_read();

// {"phase":"done","text":"..."}; `text` is left out when there is none.
std::string bar_phase_to_json(BarPhase phase, const std::optional<std::string>& text);
// {"level":0.25} in the shortest form that reads back to the same float;
// null when the level is not finite.
std::string bar_level_to_json(float level);

// Advances the generation, sends `bar-phase` to the bar and shows or hides
// it, all under the generation's lock so phases arrive in generation order.
// Returns the new generation. Never fails: failures of its steps are dropped.
std::uint64_t emit_bar_phase(const platform::AppHandle& app, BarPhase phase,
                             const std::optional<std::string>& text = std::nullopt);

// Sends `bar-level` to the bar; touches no lock and never shows the bar.
Outcome emit_bar_level(const platform::AppHandle& app, float level);

// The capture thread's levels as `bar-level` events (a lost one is dropped),
// and a recording that cannot start as the bar's `error` at once.
CapturePorts capture_bar_ports();

// How long a finished dictation's phase stays before the bar turns idle.
inline constexpr std::chrono::nanoseconds kDoneIdleDelay =
    std::chrono::seconds(2) + std::chrono::milliseconds(200);

struct IdleTimerRequest {
  platform::AppHandle app;
  std::chrono::nanoseconds delay{0};
  std::uint64_t generation = 0;  // the phase the timer guards
};

// After the delay, when the guarded phase is still the newest, sets idle;
// then, unless `hud_idle_hide_s` is 0, waits that long and hides the bar
// when idle is still the newest phase. Sleeps on the application's clock.
void hud_idle_timer(IdleTimerRequest request);

// Runs `hud_idle_timer` on a detached thread of its own.
void start_hud_idle_timer(IdleTimerRequest request);

// The cause of the error that phase `generation` shows has been mended (a
// key that works, a model that loaded): the bar turns idle, and hides
// later, unless a newer phase came since.
void end_mended_error(const platform::AppHandle& app, std::uint64_t generation);

}  // namespace wordwhirl
