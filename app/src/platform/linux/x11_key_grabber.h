#pragma once
// Global function-key grabs on the X root window.
//
// The grabber owns one X connection and one thread that alone uses it: grab
// requests from other threads are handed to that thread and answered there.
// Key events of the grabbed keys are reported on that thread, one at a time.
// Detectable auto-repeat is switched on for the connection and held keys are
// followed, so a key held down is reported as one press and one release.

#include <X11/Xlib.h>

#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/result.h"
#include "platform/shortcut.h"

namespace wordwhirl::platform::x11 {

class KeyGrabber {
 public:
  using Listener = std::function<void(const ShortcutEvent&)>;

  // Connects to the display named by DISPLAY and starts the event thread.
  static Result<std::unique_ptr<KeyGrabber>> open(Listener listener);
  ~KeyGrabber();
  KeyGrabber(const KeyGrabber&) = delete;
  KeyGrabber& operator=(const KeyGrabber&) = delete;

  // Grabs the key with no modifiers (under every lock-key state); the error
  // says why the X server refused it.
  Outcome grab(FunctionKey key);
  // Releases the key's grab; releasing a key that is not grabbed succeeds.
  Outcome ungrab(FunctionKey key);

 private:
  KeyGrabber(Display* display, int wake_fd, Listener listener);

  Outcome run_on_event_thread(const std::function<Outcome()>& request);
  Outcome grab_now(FunctionKey key);
  Outcome ungrab_now(FunctionKey key);
  void event_loop();
  void loop_until_stopped();
  void run_pending_requests();
  void refuse_pending_requests();
  bool is_auto_repeat_release(const XEvent& release);
  void handle_event(XEvent& event);

  Display* display_;
  int wake_fd_;
  Listener listener_;
  std::map<KeyCode, FunctionKey> grabbed_;  // event thread only
  std::set<KeyCode> held_;                  // event thread only

  struct Request {
    std::function<Outcome()> body;
    std::promise<Outcome> answer;
  };
  std::mutex requests_mutex_;
  std::deque<std::shared_ptr<Request>> requests_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace wordwhirl::platform::x11
