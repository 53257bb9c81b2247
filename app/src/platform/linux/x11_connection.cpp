/*
 * Opens the shared connection on demand; a failed attempt leaves the pointer null, so the next
 * query tries again.
 */
#include "platform/linux/x11_connection.h"

#include "platform/linux/x11_error_trap.h"

namespace wordwhirl::platform::x11 {

SharedConnection::~SharedConnection() {
  if (display_ == nullptr) return;
  forget_display(display_);
  XCloseDisplay(display_);
}

Display* SharedConnection::display_locked() {
  if (display_ == nullptr) {
    display_ = XOpenDisplay(nullptr);
    if (display_ != nullptr) keep_errors_quiet(display_);
  }
  return display_;
}

}  // namespace wordwhirl::platform::x11
