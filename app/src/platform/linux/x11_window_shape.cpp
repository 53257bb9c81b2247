#include "platform/linux/x11_window_shape.h"

// The shape extension's header needs Xlib's types, which gdkx.h brings.
#include <gdk/gdkx.h>

#include <X11/extensions/shape.h>

#include <vector>

namespace wordwhirl::platform::x11 {

void cut_window_to(GdkWindow* window, const cairo_region_t* region) {
  if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return;
  const int scale = gdk_window_get_scale_factor(window);  // X counts device pixels
  std::vector<XRectangle> rectangles;
  const int count = cairo_region_num_rectangles(region);
  rectangles.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    cairo_rectangle_int_t box;
    cairo_region_get_rectangle(region, i, &box);
    rectangles.push_back({static_cast<short>(box.x * scale), static_cast<short>(box.y * scale),
                          static_cast<unsigned short>(box.width * scale),
                          static_cast<unsigned short>(box.height * scale)});
  }
  // Cairo keeps a region's rectangles in rows, top to bottom, left to right.
  XShapeCombineRectangles(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window), ShapeBounding, 0, 0,
                          rectangles.data(), count, ShapeSet, YXBanded);
}

}  // namespace wordwhirl::platform::x11
