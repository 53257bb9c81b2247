#pragma once
// The setup routine the shell runs once when its windows exist (declared in
// app_hooks.h as `app_setup`), and the pieces of it worth naming.

#include <cstdint>
#include <string>

#include "platform/shell.h"
#include "platform/shortcut.h"

namespace wordwhirl {

// Where the bar goes: centred at the bottom of the work area, its lower
// edge 72 logical pixels above the work area's bottom edge, never above the
// work area's top or left of its left edge.
platform::PhysicalPosition bar_position(const platform::Monitor& monitor,
                                        platform::PhysicalSize bar_size);

// 72 × scale truncated toward zero, saturating; 0 when scale is not a number.
std::int32_t bar_margin(double scale_factor);

// Moves the bar window into place and lets the mouse pass through it; a
// missing window, monitor or size leaves it where it is.
void place_bar(const platform::AppHandle& app);

// "F9 is in use by another app" and the message box text that explains it.
std::string hotkey_taken_bar_text(platform::FunctionKey key);
std::string hotkey_taken_message(platform::FunctionKey key);

}  // namespace wordwhirl
