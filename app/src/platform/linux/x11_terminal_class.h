#pragma once
// Terminal emulators take Ctrl+V as a character (^V) and paste with
// Ctrl+Shift+V. X tells them apart by the WM_CLASS of the focused window.

#include <X11/Xlib.h>

#include <string_view>

namespace wordwhirl::platform::x11 {

// Whether a window of this WM_CLASS (instance and class name, any letter
// case) is one of the terminal emulators that paste with Ctrl+Shift+V.
bool is_terminal_class(std::string_view instance, std::string_view class_name);

// Whether the window with the keyboard focus, or the nearest window above it
// that names a WM_CLASS, is such a terminal. False when nothing has the focus.
// The connection's errors must be quiet (a window may vanish meanwhile).
bool focus_is_terminal(Display* display);

}  // namespace wordwhirl::platform::x11
