/*
 * Follows two properties: the root window's active window, then that window's process id. An
 * absent or zero value at either step, or an id too wide for 32 bits, ends the lookup with
 * nullopt.
 */
#include "platform/linux/x11_foreground.h"

#include <X11/Xatom.h>

#include <cstdint>

#include "platform/linux/x11_properties.h"

namespace wordwhirl::platform::x11 {

std::optional<std::uint32_t> active_window_process(Display* display) {
  std::vector<unsigned long> active =
      read_cardinals(display, DefaultRootWindow(display), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  if (active.empty() || active[0] == None) return std::nullopt;
  std::vector<unsigned long> pid =
      read_cardinals(display, static_cast<Window>(active[0]), "_NET_WM_PID", XA_CARDINAL);
  if (pid.empty() || pid[0] == 0 || pid[0] > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(pid[0]);
}

}  // namespace wordwhirl::platform::x11
