#pragma once
// Cutting a window to a region with the X Shape extension: outside the
// region the window is not drawn and the windows beneath show through.

#include <cairo.h>
#include <gdk/gdk.h>

namespace wordwhirl::platform::x11 {

// Sets the bounding shape of an X11 window of GDK to `region`, given in the
// window's logical pixels as GDK's own regions are. Does nothing for a
// window of another backend.
void cut_window_to(GdkWindow* window, const cairo_region_t* region);

}  // namespace wordwhirl::platform::x11
