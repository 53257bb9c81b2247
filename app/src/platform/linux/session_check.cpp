/*
 * Detects a Wayland session from the environment and prints a single notice about what it limits.
 */
#include "platform/linux/session_check.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace wordwhirl::platform::gtk {

bool is_wayland_session() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  if (type != nullptr && std::strcmp(type, "wayland") == 0) return true;
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // Reached also when XDG_SESSION_TYPE names another kind, so "x11" with a non-empty
  // WAYLAND_DISPLAY still counts as Wayland.
  return wayland != nullptr && wayland[0] != '\0';
}

void tell_once_if_wayland() {
  // Used up by the first call, whatever it finds.
  static std::once_flag told;
  std::call_once(told, [] {
    if (!is_wayland_session()) return;
    std::fprintf(
        stderr,
        "[wordwhirl] this is a Wayland session: the global hotkey and typing into other programs "
        "need an X11 session, or XWayland with DISPLAY set; the windows open all the same\n");
  });
}

}  // namespace wordwhirl::platform::gtk
