#pragma once
// The heads-up bar as it stands on the test's X screen: where its window is,
// what its pixels are, and a PNG of them for a person to look at.

#include <cairo.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// X11 last: its macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace e2e_test {

// The bar window's size in logical pixels at scale 1.
inline constexpr int kBarWidth = 280;
inline constexpr int kBarHeight = 44;

// The viewable top-level window named `name`, with its place on the screen.
struct ScreenWindow {
  Window id = None;
  int x = 0;
  int y = 0;
};

inline std::optional<ScreenWindow> find_viewable_window(Display* display, const char* name) {
  Window root = None, parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
    return std::nullopt;
  std::optional<ScreenWindow> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    char* title = nullptr;
    XWindowAttributes attributes{};
    const bool named =
        XFetchName(display, children[i], &title) && title != nullptr && std::string(title) == name;
    if (title != nullptr) XFree(title);
    if (!named || !XGetWindowAttributes(display, children[i], &attributes) ||
        attributes.map_state != IsViewable) {
      continue;
    }
    ScreenWindow window{children[i]};
    Window child = None;
    XTranslateCoordinates(display, children[i], root, 0, 0, &window.x, &window.y, &child);
    found = window;
  }
  if (children != nullptr) XFree(children);
  return found;
}

// The screen's pixels where the bar stands, 0xRRGGBB row by row; empty
// while the bar is not shown.
struct BarPixels {
  std::vector<std::uint32_t> rgb;
  std::uint32_t at(int x, int y) const { return rgb[static_cast<std::size_t>(y * kBarWidth + x)]; }
  bool shows(std::uint32_t colour) const {
    for (auto pixel : rgb) {
      if (pixel == colour) return true;
    }
    return false;
  }
};

inline BarPixels bar_pixels(Display* display) {
  BarPixels pixels;
  const auto bar = find_viewable_window(display, "Wordwhirl bar");
  if (!bar) return pixels;
  XImage* image = XGetImage(display, DefaultRootWindow(display), bar->x, bar->y, kBarWidth,
                            kBarHeight, AllPlanes, ZPixmap);
  if (image == nullptr) return pixels;
  pixels.rgb.reserve(kBarWidth * kBarHeight);
  for (int y = 0; y < kBarHeight; ++y) {
    for (int x = 0; x < kBarWidth; ++x) {
      pixels.rgb.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xFFFFFF));
    }
  }
  XDestroyImage(image);
  return pixels;
}

// Writes `pixels` as a PNG; false when there is nothing to write or the
// file cannot be written.
inline bool write_bar_png(const BarPixels& pixels, const std::filesystem::path& path) {
  if (pixels.rgb.empty()) return false;
  std::filesystem::create_directories(path.parent_path());
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kBarWidth, kBarHeight);
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < kBarHeight; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + y * stride);
    for (int x = 0; x < kBarWidth; ++x) row[x] = pixels.at(x, y);
  }
  cairo_surface_mark_dirty(surface);
  const bool written = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return written;
}

}  // namespace e2e_test
