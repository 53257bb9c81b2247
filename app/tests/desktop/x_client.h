#pragma once
// A plain X client for tests: presses keys through XTest, grabs keys as a
// rival program would, and waits for what a component under test reports.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace desktop_test {

class XClient {
 public:
  XClient() : display_(XOpenDisplay(nullptr)) {}
  ~XClient() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  Display* display() const { return display_; }
  bool connected() const { return display_ != nullptr; }

  // The key code of a keysym as the server maps it now.
  KeyCode keycode(KeySym keysym) {
    XSync(display_, False);
    // Another client may have changed the map since this one read it.
    int min_code = 0, max_code = 0;
    XDisplayKeycodes(display_, &min_code, &max_code);
    XMappingEvent refresh{};
    refresh.type = MappingNotify;
    refresh.display = display_;
    refresh.request = MappingKeyboard;
    refresh.first_keycode = min_code;
    refresh.count = max_code - min_code + 1;
    XRefreshKeyboardMapping(&refresh);
    return XKeysymToKeycode(display_, keysym);
  }

  void key(KeySym keysym, bool down) {
    XTestFakeKeyEvent(display_, keycode(keysym), down ? True : False, CurrentTime);
    XSync(display_, False);
  }
  void tap(KeySym keysym) {
    key(keysym, true);
    key(keysym, false);
  }

 private:
  Display* display_;
};

// Collects values reported on another thread; `next` waits for the next one.
// The deadline only keeps a broken component from hanging the test.
template <class T>
class Inbox {
 public:
  void put(T value) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(value));
    }
    ready_.notify_all();
  }

  std::optional<T> next(std::chrono::seconds deadline = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, deadline, [&] { return !items_.empty(); })) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
};

}  // namespace desktop_test
