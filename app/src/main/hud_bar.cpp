/*
 * Moves the bar through its phases and hides it again when nothing happens. The pilot's
 * `bar_generation` is the shared counter: a phase change raises it and publishes while still
 * holding its lock, and a timer acts just when the number it was given is still the newest. The
 * idle timer goes through two such checks, one before it sets idle and one before it hides the
 * bar.
 */
#include "main/hud_bar.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <thread>

#include "base/app_clock.h"
#include "config/settings_store.h"
#include "main/bar_line.h"
#include "main/events.h"
#include "main/pilot.h"

namespace wordwhirl {
namespace {

// Longer waits than this are slept as this (a century): a longer one would
// overflow the clock's duration.
constexpr std::uint64_t kLongestHideSeconds = 100ull * 365 * 24 * 3600;

bool bool_or(const Json& settings, const char* key, bool fallback) {
  auto found = settings.find(key);
  if (found == settings.end() || !found->is_boolean()) return fallback;
  return found->get<bool>();
}

// Sends the phase and shows or hides the bar. The caller holds the
// generation's lock.
void publish_phase(const platform::AppHandle& app, BarPhase phase,
                   const std::optional<std::string>& text, const HudSettings& hud) {
  (void)app->emit(platform::EventTarget::window(kBarWindow), event::kBarPhase,
                  bar_phase_to_json(phase, text));
  // The event has already gone out at this point; without a window there is just nothing to show
  // or hide.
  auto bar = app->window(kBarWindow);
  if (!bar) return;
  // With `hud` off the bar is hidden in all phases; with `hud_idle_visible` off it is hidden in
  // idle alone.
  const bool hidden = !hud.hud || (phase == BarPhase::Idle && !hud.hud_idle_visible);
  (void)(hidden ? bar->hide() : bar->show());
}

// Sets idle when `expected` is still the newest generation; returns the new
// generation, or none when a newer phase came first.
std::optional<std::uint64_t> emit_idle_if_current(const platform::AppHandle& app,
                                                  std::uint64_t expected) {
  auto pilot = pilot_of(app);
  if (!pilot) return std::nullopt;
  // Read before the lock is taken, so that other phase changes do not wait for the settings.
  const HudSettings hud = hud_settings_read();
  auto generation = pilot->bar_generation.lock_even_if_poisoned();
  // If an error got generation 7 and a recording has since made it 8, the timer for 7 finds 8 and
  // leaves the recording on the bar.
  if (*generation != expected) return std::nullopt;
  // Idle takes a generation of its own, which the later hide step is checked against.
  const std::uint64_t current = ++*generation;
  publish_phase(app, BarPhase::Idle, std::nullopt, hud);
  return current;
}

void hide_if_current(const platform::AppHandle& app, std::uint64_t expected) {
  auto pilot = pilot_of(app);
  if (!pilot) return;
  // The lock is held through the hide, or a newer phase could show the bar between the check and
  // the hide and then vanish. The counter is not raised, as hiding is no phase change.
  auto generation = pilot->bar_generation.lock_even_if_poisoned();
  if (*generation != expected) return;
  if (auto bar = app->window(kBarWindow)) (void)bar->hide();
}

}  // namespace

const char* bar_phase_name(BarPhase phase) {
  switch (phase) {
    case BarPhase::Idle:
      return "idle";
    case BarPhase::Recording:
      return "recording";
    case BarPhase::Transcribing:
      return "transcribing";
    case BarPhase::Done:
      return "done";
    case BarPhase::Error:
      return "error";
  }
  // Reached just for a value that is none of the enumerators.
  return "idle";
}

HudSettings hud_settings_from(const Json& settings) {
  HudSettings hud;
  hud.hud = bool_or(settings, "hud", true);
  hud.hud_idle_visible = bool_or(settings, "hud_idle_visible", true);
  auto hide = settings.find("hud_idle_hide_s");
  if (hide != settings.end() && json_is_whole_number(*hide)) {
    hud.hud_idle_hide_s = hide->get<std::uint64_t>();
  }
  return hud;
}

HudSettings hud_settings_read() { return hud_settings_from(config_read()); }

std::string bar_phase_to_json(BarPhase phase, const std::optional<std::string>& text) {
  Json payload = Json::object();
  payload["phase"] = bar_phase_name(phase);
  if (text) payload["text"] = *text;
  return json_compact(payload);
}

std::string bar_level_to_json(float level) {
  // JSON has no way to write NaN or infinity as a number.
  if (!std::isfinite(level)) return R"({"level":null})";
  char digits[32];
  // `to_chars` ignores the locale, so the decimal sign is a point, and it writes no terminating
  // zero, hence the end taken from `written.ptr`. The shortest form of a float fits easily into 32
  // characters.
  auto written = std::to_chars(digits, digits + sizeof digits, level);
  return "{\"level\":" + std::string(digits, written.ptr) + "}";
}

std::uint64_t emit_bar_phase(const platform::AppHandle& app, BarPhase phase,
                             const std::optional<std::string>& text) {
  auto pilot = pilot_of(app);
  // Without a pilot nothing is sent and there is no generation to report, so 0 is returned.
  if (!pilot) return 0;
  const HudSettings hud = hud_settings_read();
  auto generation = pilot->bar_generation.lock_even_if_poisoned();
  const std::uint64_t current = ++*generation;
  publish_phase(app, phase, text, hud);
  return current;
}

Outcome emit_bar_level(const platform::AppHandle& app, float level) {
  return app->emit(platform::EventTarget::window(kBarWindow), event::kBarLevel,
                   bar_level_to_json(level));
}

CapturePorts capture_bar_ports() {
  CapturePorts ports;
  ports.send_level = [](const platform::AppHandle& app, float level) {
    (void)emit_bar_level(app, level);
  };
  // The key is still down: the error stays until the dictation's own error
  // exit at the key's release, which starts the idle timer.
  ports.start_failed = [](const platform::AppHandle& app, const std::string& error) {
    (void)emit_bar_phase(app, BarPhase::Error, bar_line("mic error: " + error));
  };
  return ports;
}

void hud_idle_timer(IdleTimerRequest request) {
  auto clock = app_clock(request.app);
  clock->sleep_for(request.delay);
  auto idle_generation = emit_idle_if_current(request.app, request.generation);
  if (!idle_generation) return;
  // Read after the first wait, so a hide delay changed meanwhile already applies.
  const std::uint64_t hide_after = hud_settings_read().hud_idle_hide_s;
  if (hide_after == 0) return;
  // A century is about 3.15e18 ns, which fits a signed 64-bit count (about 9.22e18); a delay of
  // 1e10 seconds would not, so it is cut first.
  clock->sleep_for(std::chrono::seconds(std::min(hide_after, kLongestHideSeconds)));
  hide_if_current(request.app, *idle_generation);
}

void start_hud_idle_timer(IdleTimerRequest request) {
  // The thread owns its copy of the request, because nobody joins it and the caller's copy may be
  // gone.
  std::thread(hud_idle_timer, std::move(request)).detach();
}

void end_mended_error(const platform::AppHandle& app, std::uint64_t generation) {
  // Even without a delay this goes through the timer, which brings the generation check and the
  // later hiding with it.
  start_hud_idle_timer({app, std::chrono::nanoseconds(0), generation});
}

}  // namespace wordwhirl
