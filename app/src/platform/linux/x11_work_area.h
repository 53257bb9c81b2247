#pragma once
// A monitor's work area: the part that panels and docks leave free, as the
// window manager publishes it in _NET_WORKAREA (one rectangle per desktop,
// over the whole screen), cut to the monitor.

#include <X11/Xlib.h>

namespace wordwhirl::platform::x11 {

// In device pixels of the X screen.
struct Rect {
  long x = 0;
  long y = 0;
  long width = 0;
  long height = 0;
  bool operator==(const Rect&) const = default;
};

// The overlap of two rectangles; width and height 0 when they do not overlap.
Rect intersection(const Rect& a, const Rect& b);

// The work area of the current desktop cut to `monitor`; the monitor itself
// when no window manager publishes one, or when it misses the monitor.
Rect monitor_work_area(Display* display, const Rect& monitor);

}  // namespace wordwhirl::platform::x11
