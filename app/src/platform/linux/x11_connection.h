#pragma once
// One X connection shared by the short queries of this layer (the active
// window, the work area), used by one thread at a time.

#include <X11/Xlib.h>

#include <functional>
#include <mutex>

namespace wordwhirl::platform::x11 {

class SharedConnection {
 public:
  SharedConnection() = default;
  ~SharedConnection();
  SharedConnection(const SharedConnection&) = delete;
  SharedConnection& operator=(const SharedConnection&) = delete;

  // Runs `query` with the connection, opened on first use from DISPLAY; the
  // query gets null when no X display can be reached. Errors of the
  // connection are recorded, never fatal (see x11_error_trap.h).
  template <class Query>
  auto with_display(Query&& query) {
    std::lock_guard lock(mutex_);
    return query(display_locked());
  }

 private:
  Display* display_locked();

  std::mutex mutex_;
  Display* display_ = nullptr;
};

}  // namespace wordwhirl::platform::x11
