/*
 * Reads and sets window properties and checks map state over an Xlib connection that the caller
 * opens and keeps. Property names are turned into atoms on each call, and the list read by one
 * helper is what the atom-name helper translates. Nothing is cached, so each call shows the window
 * as the server has it then.
 */
#pragma once
// Reads what the X server knows about a window, the way a window manager or
// taskbar sees it.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>
#include <vector>

namespace desktop_test {

// Gives an empty list when the property is missing, has another type or is not stored as 32-bit
// items. Reads 1024 items at most.
inline std::vector<unsigned long> cardinal_property(Display* display, Window window,
                                                    const char* name, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> items;
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1024, False, type,
                         &actual, &format, &count, &remaining, &data) == Success &&
      data != nullptr && format == 32) {
    // Xlib hands over 32-bit items as an array of long, 8 bytes each on 64-bit Linux, so the data
    // must not be read as uint32_t.
    auto* values = reinterpret_cast<unsigned long*>(data);
    items.assign(values, values + count);
  }
  // Xlib may allocate a buffer even when the type or format did not match, so it is freed on those
  // paths too.
  if (data != nullptr) XFree(data);
  return items;
}

// The names of the atoms in an ATOM list property (such as _NET_WM_STATE).
inline std::vector<std::string> atom_names(Display* display, Window window, const char* name) {
  std::vector<std::string> names;
  for (unsigned long atom : cardinal_property(display, window, name, XA_ATOM)) {
    char* text = XGetAtomName(display, static_cast<Atom>(atom));
    if (text != nullptr) {
      names.emplace_back(text);
      XFree(text);
    }
  }
  return names;
}

inline void set_cardinals(Display* display, Window window, const char* name, Atom type,
                          const std::vector<long>& values) {
  // Format 32 makes Xlib expect an array of long, which is why the values come as long.
  XChangeProperty(display, window, XInternAtom(display, name, False), type, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(values.data()),
                  static_cast<int>(values.size()));
  XSync(display, False);
}

// A mapped window inside an unmapped parent counts as not viewable.
inline bool is_viewable(Display* display, Window window) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display, window, &attributes)) return false;
  return attributes.map_state == IsViewable;
}

}  // namespace desktop_test
