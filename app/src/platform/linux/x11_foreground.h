#pragma once
// The process in front: the window manager's _NET_ACTIVE_WINDOW and that
// window's _NET_WM_PID.

#include <X11/Xlib.h>

#include <cstdint>
#include <optional>

namespace wordwhirl::platform::x11 {

// None when there is no active window, or the window names no process.
std::optional<std::uint32_t> active_window_process(Display* display);

}  // namespace wordwhirl::platform::x11
