/*
 * Reads a property under an ErrorTrap and copies its items out of Xlib's buffer, which is freed on
 * success and failure alike.
 */
#include "platform/linux/x11_properties.h"

#include <X11/Xatom.h>

#include "platform/linux/x11_error_trap.h"

namespace wordwhirl::platform::x11 {

std::vector<unsigned long> read_cardinals(Display* display, Window window, const char* property,
                                          Atom type) {
  ErrorTrap trap(display);
  Atom name = XInternAtom(display, property, False);
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  // The length counts 32-bit units, so at most 1024 items are returned.
  int status = XGetWindowProperty(display, window, name, 0, 1024, False, type, &actual_type,
                                  &actual_format, &count, &remaining, &data);
  std::vector<unsigned long> items;
  // The call can return Success for a property that is absent or of another type, so type and
  // format are checked too.
  if (trap.sync_and_take_error() == 0 && status == Success && actual_type == type &&
      actual_format == 32 && data != nullptr) {
    // Xlib hands 32-bit items back as longs.
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    items.assign(values, values + count);
  }
  if (data != nullptr) XFree(data);
  return items;
}

}  // namespace wordwhirl::platform::x11
