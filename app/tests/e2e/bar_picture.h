#pragma once
// The heads-up bar as it stands on the test's X screen: where its window is,
// what its pixels are, and a PNG of them for a person to look at.

#include <cairo.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "screen_window.h"

// X11 last: its macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace e2e_test {

// The bar window's size in logical pixels at scale 1.
inline constexpr int kBarWidth = 280;
inline constexpr int kBarHeight = 44;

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
