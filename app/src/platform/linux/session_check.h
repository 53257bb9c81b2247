#pragma once
// Which kind of desktop session the app runs in.

namespace wordwhirl::platform::gtk {

// True for a Wayland session (XDG_SESSION_TYPE or WAYLAND_DISPLAY say so).
bool is_wayland_session();

// Says once, on the standard error stream, that the hotkey and typing need
// X11 when the session is Wayland; the windows open all the same.
void tell_once_if_wayland();

}  // namespace wordwhirl::platform::gtk
