#pragma once
// Catching the X errors of this layer's own display connections.
//
// Xlib reports protocol errors through one process-wide handler whose default
// ends the process. The trap installs a handler that records errors of the
// connections opened here and hands every other connection's errors (GDK's)
// to the handler that was in place before.

#include <X11/Xlib.h>

namespace wordwhirl::platform::x11 {

// Collects the errors of one connection while it lives. Only one trap per
// connection at a time; the connection must not be used by another thread
// meanwhile.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Waits for the server to answer every request sent so far and returns the
  // code of the first error it reported since the trap was set (0: none).
  int sync_and_take_error();

 private:
  Display* display_;
};

// A connection whose errors are always recorded rather than fatal: the
// queries of this layer use it for windows that may vanish at any moment.
void keep_errors_quiet(Display* display);
void forget_display(Display* display);

}  // namespace wordwhirl::platform::x11
