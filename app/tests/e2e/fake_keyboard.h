/*
 * Sends focus changes and F9 events over one X connection held for the object's lifetime; ready()
 * must be true first, as the other methods use the connection unchecked.
 */
#pragma once
// Presses and releases keys and gives the focus through XTest, on its own
// connection to the test display.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace e2e_test {

class FakeKeyboard {
 public:
  FakeKeyboard() : display_(XOpenDisplay(nullptr)) {}
  ~FakeKeyboard() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  // A copy would close the same connection a second time.
  FakeKeyboard(const FakeKeyboard&) = delete;
  FakeKeyboard& operator=(const FakeKeyboard&) = delete;

  bool ready() const {
    int event = 0, error = 0, major = 0, minor = 0;
    return display_ != nullptr && XTestQueryExtension(display_, &event, &error, &major, &minor);
  }
  Window focused() const {
    Window window = None;
    int revert = 0;
    XGetInputFocus(display_, &window, &revert);
    return window;
  }
  void focus(Window window) {
    XSetInputFocus(display_, window, RevertToParent, CurrentTime);
    XSync(display_, False);
  }
  void f9(bool down) {
    // XTest takes keycodes, which depend on the server's keyboard map.
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, XK_F9), down ? True : False,
                      CurrentTime);
    // Without this the event could wait in Xlib's buffer while the caller sleeps.
    XSync(display_, False);
  }

 private:
  Display* display_;
};

}  // namespace e2e_test
