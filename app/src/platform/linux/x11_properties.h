#pragma once
// Reading window properties of 32-bit items (CARDINAL, WINDOW) on a
// connection whose errors are quiet: a window that is gone reads as empty.

#include <X11/Xlib.h>

#include <vector>

namespace wordwhirl::platform::x11 {

// The items of `property` on `window` if it has that type; empty otherwise.
std::vector<unsigned long> read_cardinals(Display* display, Window window, const char* property,
                                          Atom type);

}  // namespace wordwhirl::platform::x11
