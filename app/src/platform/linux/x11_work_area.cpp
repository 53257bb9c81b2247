/*
 * Clips the work area published on the root window for the current desktop to one monitor. If the
 * property is too short or does not overlap the monitor, the whole monitor is returned.
 */
#include "platform/linux/x11_work_area.h"

#include <X11/Xatom.h>

#include <algorithm>
#include <cstdint>

#include "platform/linux/x11_properties.h"

namespace wordwhirl::platform::x11 {

Rect intersection(const Rect& a, const Rect& b) {
  long left = std::max(a.x, b.x);
  long top = std::max(a.y, b.y);
  long right = std::min(a.x + a.width, b.x + b.width);
  long bottom = std::min(a.y + a.height, b.y + b.height);
  // Rectangles that merely touch do not overlap: one ending at x 1920 and one starting there give
  // a width of 0.
  if (right <= left || bottom <= top) return Rect{left, top, 0, 0};
  return Rect{left, top, right - left, bottom - top};
}

Rect monitor_work_area(Display* display, const Rect& monitor) {
  Window root = DefaultRootWindow(display);
  std::vector<unsigned long> areas = read_cardinals(display, root, "_NET_WORKAREA", XA_CARDINAL);
  std::vector<unsigned long> current =
      read_cardinals(display, root, "_NET_CURRENT_DESKTOP", XA_CARDINAL);
  std::size_t desktop = current.empty() ? 0 : current[0];
  // Each desktop has four values, so desktop 2 uses items 8 to 11 and needs at least 12. Without a
  // current desktop, the first is used.
  if (areas.size() < 4 * (desktop + 1)) return monitor;
  const unsigned long* area = areas.data() + 4 * desktop;
  // Coordinates are CARDINALs; a negative origin arrives as its 32-bit pattern.
  Rect published{static_cast<long>(static_cast<std::int32_t>(area[0])),
                 static_cast<long>(static_cast<std::int32_t>(area[1])), static_cast<long>(area[2]),
                 static_cast<long>(area[3])};
  Rect cut = intersection(published, monitor);
  if (cut.width == 0 || cut.height == 0) return monitor;
  return cut;
}

}  // namespace wordwhirl::platform::x11
