#pragma once
// The global hotkey: its presses and releases start and end recordings in
// hold mode (record while held) or toggle mode (press to start, press again
// to stop), read from the settings at every event. Also the routines around
// it: registering another key with fall-back to the old one, the modifier
// hold-key list, the insertion method and a dictation's error exit.

#include <cstdint>
#include <string>
#include <vector>

#include "config/json.h"
#include "main/pilot.h"
#include "platform/result.h"
#include "platform/shell.h"
#include "platform/shortcut.h"
#include "text/insert_text.h"

namespace wordwhirl {

void on_hotkey_pressed(const platform::AppHandle& app);
void on_hotkey_released(const platform::AppHandle& app);

// Ends the recording under way, if any, and hands it to a dictation worker
// with the held time and the current insertion method.
void stop_recording(const platform::AppHandle& app);

// A dictation's error exit: log line with the message, bar `error` with its
// short line (idle again after 2.2 s unless another phase came first) and
// `hold-ended`.
void finish_with_error(const platform::AppHandle& app, std::uint64_t held_ms,
                       const std::string& message);

// Makes `code` the registered hotkey; a bar that still says a key is taken
// turns idle. When it cannot be had the old key is registered again and the
// error is "hotkey {} is in use by another app ({})".
Outcome rebind_hotkey(const platform::AppHandle& app, platform::FunctionKey code);

// The string elements of the settings' `hold_keys` array, in order.
std::vector<std::string> parse_hold_keys(const Json& settings);
// Replaces the process-wide hold-key list with the known names of `keys`.
void set_hold_keys(const std::vector<std::string>& keys);
std::vector<std::string> current_hold_keys();

// The method the next stopped recording and paste-again use.
Outcome set_insert_method(Pilot& pilot, InsertMethod method);

// `toggle_mode` and `sound_cues` of a settings object; a value that is not
// a boolean gives false and true.
bool toggle_mode_of(const Json& settings);
bool sound_cues_of(const Json& settings);

}  // namespace wordwhirl
