/*
 * Sorts X errors by connection: a registered display keeps its first error code in a shared table,
 * and errors of other displays go to the handler found at installation. ErrorTrap zeroes its
 * display's entry at both ends of its life and reads it after a sync.
 */
#include "platform/linux/x11_error_trap.h"

#include <map>
#include <mutex>

namespace wordwhirl::platform::x11 {
namespace {

struct TrapTable {
  std::mutex mutex;
  std::map<Display*, int> first_error;  // connections of this layer → first error code
  XErrorHandler previous = nullptr;
};

TrapTable& table() {
  static TrapTable instance;
  return instance;
}

int record_error(Display* display, XErrorEvent* event) {
  TrapTable& t = table();
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(t.mutex);
    auto found = t.first_error.find(display);
    if (found != t.first_error.end()) {
      if (found->second == 0) found->second = event->error_code;
      return 0;
    }
    previous = t.previous;
  }
  // Called without the mutex, so a foreign handler cannot block on our table.
  return previous != nullptr ? previous(display, event) : 0;
}

// (Re)installs the recording handler; GDK may have put its own in place since.
void install_handler(TrapTable& t) {
  XErrorHandler before = XSetErrorHandler(record_error);
  // Storing our own handler here would make record_error call itself endlessly.
  if (before != record_error) t.previous = before;
}

}  // namespace

void keep_errors_quiet(Display* display) {
  TrapTable& t = table();
  std::lock_guard lock(t.mutex);
  t.first_error.emplace(display, 0);
  install_handler(t);
}

void forget_display(Display* display) {
  TrapTable& t = table();
  std::lock_guard lock(t.mutex);
  t.first_error.erase(display);
}

ErrorTrap::ErrorTrap(Display* display) : display_(display) {
  keep_errors_quiet(display);
  TrapTable& t = table();
  std::lock_guard lock(t.mutex);
  t.first_error[display] = 0;
}

ErrorTrap::~ErrorTrap() {
  // Brings in late errors of the trapped requests before the entry is zeroed.
  XSync(display_, False);
  TrapTable& t = table();
  std::lock_guard lock(t.mutex);
  t.first_error[display_] = 0;
}

int ErrorTrap::sync_and_take_error() {
  // Must come before the lock: record_error runs inside this call and takes the same mutex.
  XSync(display_, False);
  TrapTable& t = table();
  std::lock_guard lock(t.mutex);
  int code = t.first_error[display_];
  t.first_error[display_] = 0;
  return code;
}

}  // namespace wordwhirl::platform::x11
