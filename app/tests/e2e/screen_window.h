#pragma once
// The program's windows as the test's X screen shows them: the viewable
// top-level windows of a title, with their places on the screen.

#include <optional>
#include <string>
#include <vector>

// X11 last: its macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace e2e_test {

// A viewable top-level window and where its inside stands on the screen.
struct ScreenWindow {
  Window id = None;
  int x = 0;
  int y = 0;
};

// Every viewable top-level window titled `name`, bottom of the stack first.
inline std::vector<ScreenWindow> viewable_windows(Display* display, const char* name) {
  Window root = None, parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  std::vector<ScreenWindow> found;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
    return found;
  for (unsigned int i = 0; i < count; ++i) {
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
    found.push_back(window);
  }
  if (children != nullptr) XFree(children);
  return found;
}

// The lowest viewable top-level window titled `name`; none while there is none.
inline std::optional<ScreenWindow> find_viewable_window(Display* display, const char* name) {
  const std::vector<ScreenWindow> windows = viewable_windows(display, name);
  if (windows.empty()) return std::nullopt;
  return windows.front();
}

}  // namespace e2e_test
