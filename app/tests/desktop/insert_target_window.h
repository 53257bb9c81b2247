#pragma once
// A focused X window that collects what reaches it: typed characters (from
// the keysym of each key press, as a text field would insert them) and
// Ctrl+V pastes (fetched from the CLIPBOARD selection as UTF-8). Made as a
// terminal, it carries a terminal emulator's WM_CLASS, takes Ctrl+V as the
// character ^V and pastes with Ctrl+Shift+V; the focus may rest on a child
// of the window that carries the class, as toolkits do.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace desktop_test {

struct TerminalClass {
  const char* instance;
  const char* class_name;
  bool focus_on_child = false;
};

class TargetWindow {
 public:
  explicit TargetWindow(std::optional<TerminalClass> terminal = std::nullopt)
      : display_(XOpenDisplay(nullptr)), terminal_(terminal.has_value()) {
    if (display_ == nullptr) return;
    const Window top = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 10, 10, 300, 200,
                                           0, 0, 0xFFFFFF);
    window_ = top;
    if (terminal) {
      XClassHint hint{const_cast<char*>(terminal->instance),
                      const_cast<char*>(terminal->class_name)};
      XSetClassHint(display_, top, &hint);
      if (terminal->focus_on_child) {
        window_ = XCreateSimpleWindow(display_, top, 0, 0, 300, 200, 0, 0, 0xFFFFFF);
        XSelectInput(display_, window_, KeyPressMask);
        XMapWindow(display_, window_);
      }
    }
    XSelectInput(display_, top, KeyPressMask | StructureNotifyMask);
    XMapWindow(display_, top);
    for (XEvent event;;) {
      XNextEvent(display_, &event);
      if (event.type == MapNotify && event.xmap.window == top) break;
    }
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
    utf8_ = XInternAtom(display_, "UTF8_STRING", False);
    pasted_ = XInternAtom(display_, "TARGET_PASTE", False);
    XSync(display_, False);
    thread_ = std::thread([this] { loop(); });
  }
  ~TargetWindow() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  TargetWindow(const TargetWindow&) = delete;
  TargetWindow& operator=(const TargetWindow&) = delete;

  bool ready() const { return display_ != nullptr; }

  // Reads no events for `pause` from now, as a busy program does.
  void stall(std::chrono::milliseconds pause) {
    stalled_until_ = std::chrono::steady_clock::now() + pause;
  }

  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    text_.clear();
  }
  // When the text last grew (the epoch while nothing has arrived).
  std::chrono::steady_clock::time_point last_arrival() const {
    std::lock_guard lock(mutex_);
    return last_arrival_;
  }
  // Waits until the text is `expected` (a guard time keeps a broken
  // component from hanging the test) and returns what arrived.
  std::string wait_for(const std::string& expected) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return text_ == expected; });
    return text_;
  }

 private:
  void loop() {
    while (!stop_) {
      std::this_thread::sleep_until(stalled_until_.load());
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        handle(event);
      }
      pollfd watched{ConnectionNumber(display_), POLLIN, 0};
      (void)poll(&watched, 1, 20);
    }
  }

  void handle(XEvent& event) {
    if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
    } else if (event.type == KeyPress) {
      key(event.xkey);
    } else if (event.type == SelectionNotify && event.xselection.property != None) {
      Atom type = None;
      int format = 0;
      unsigned long count = 0, remaining = 0;
      unsigned char* data = nullptr;
      XGetWindowProperty(display_, window_, pasted_, 0, 1 << 20, True, AnyPropertyType, &type,
                         &format, &count, &remaining, &data);
      if (data != nullptr) {
        append(std::string(reinterpret_cast<char*>(data), count));
        XFree(data);
      }
    }
  }

  void key(XKeyEvent& press) {
    const bool shift = (press.state & ShiftMask) != 0;
    KeySym keysym = XLookupKeysym(&press, shift ? 1 : 0);
    if (keysym == NoSymbol) keysym = XLookupKeysym(&press, 0);
    if ((press.state & ControlMask) != 0) {
      if (terminal_ && keysym == XK_v)
        return append("^V");  // a terminal's literal control character
      const KeySym paste_key = terminal_ ? XK_V : XK_v;
      if (keysym == paste_key)
        XConvertSelection(display_, clipboard_, utf8_, pasted_, window_, CurrentTime);
      return;
    }
    if (keysym == XK_Return || keysym == XK_Linefeed || keysym == XK_KP_Enter) return append("\n");
    if (keysym == XK_Tab) return append("\t");
    char32_t code_point = 0;
    if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) {
      code_point = static_cast<char32_t>(keysym);
    } else if ((keysym & 0xFF000000) == 0x01000000) {
      code_point = static_cast<char32_t>(keysym & 0x00FFFFFF);
    } else {
      return;  // modifiers and other keys
    }
    append(utf8(code_point));
  }

  static std::string utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
  }

  void append(const std::string& arrived) {
    std::lock_guard lock(mutex_);
    text_ += arrived;
    last_arrival_ = std::chrono::steady_clock::now();
    changed_.notify_all();
  }

  Display* display_;
  bool terminal_ = false;
  Window window_ = 0;
  Atom clipboard_ = None, utf8_ = None, pasted_ = None;
  std::atomic<bool> stop_{false};
  std::atomic<std::chrono::steady_clock::time_point> stalled_until_{};
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string text_;
  std::chrono::steady_clock::time_point last_arrival_{};
};

}  // namespace desktop_test
