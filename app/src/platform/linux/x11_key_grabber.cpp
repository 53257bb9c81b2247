/*
 * Turns function-key grabs on the root window into press and release callbacks. A grab or ungrab
 * from another thread is queued under requests_mutex_, the eventfd wakes poll, and the caller
 * blocks on a future until the loop has run the request. The constructor and destructor touch the
 * connection just before the thread starts and after it is joined, so grabbed_ and held_ need no
 * lock. Once the loop ends, requests still queued are answered with an error.
 */
#include "platform/linux/x11_key_grabber.h"

#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <string>

#include "platform/linux/x11_error_trap.h"
#include "platform/linux/x11_keycodes.h"

namespace wordwhirl::platform::x11 {
namespace {

// The function-key keysyms are consecutive, so key 1 gives XK_F1 and key 12 gives XK_F1 + 11,
// which is XK_F12.
KeySym keysym_of(FunctionKey key) { return XK_F1 + (static_cast<KeySym>(key) - 1); }

std::string refusal_reason(FunctionKey key, int error_code) {
  std::string name = function_key_name(key);
  if (error_code == BadAccess) return name + " is already grabbed by another X client";
  return "the X server refused the grab of " + name + " (X error " + std::to_string(error_code) +
         ")";
}

}  // namespace

Result<std::unique_ptr<KeyGrabber>> KeyGrabber::open(Listener listener) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    return fail(
        "cannot connect to the X display; the global hotkey needs an X11 session (or XWayland) "
        "with DISPLAY set");
  }
  // The descriptor counts wake-ups, so one written before the loop reaches poll is kept and poll
  // returns at once.
  int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    XCloseDisplay(display);
    return fail("cannot create the wake-up descriptor of the hotkey thread");
  }
  return std::unique_ptr<KeyGrabber>(new KeyGrabber(display, wake_fd, std::move(listener)));
}

KeyGrabber::KeyGrabber(Display* display, int wake_fd, Listener listener)
    : display_(display), wake_fd_(wake_fd), listener_(std::move(listener)) {
  keep_errors_quiet(display_);
  Bool supported = False;
  XkbSetDetectableAutoRepeat(display_, True, &supported);
  if (!supported) {
    std::fprintf(stderr,
                 "[hotkey] the X server has no detectable auto-repeat; held keys are followed by "
                 "this program instead\n");
  }
  // No root events need selecting: a passive key grab delivers its key events to the grabbing
  // client whatever its event mask.
  XSelectInput(display_, DefaultRootWindow(display_), NoEventMask);
  XFlush(display_);
  // Started last, so the Xlib calls above are over before the event thread takes the connection.
  thread_ = std::thread([this] { event_loop(); });
}

// The join comes before the connection and the descriptor are closed, because the loop uses both.
// The listener must not destroy the grabber: it runs on the event thread, which cannot join
// itself.
KeyGrabber::~KeyGrabber() {
  {
    std::lock_guard lock(requests_mutex_);
    stopping_ = true;
  }
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t written = write(wake_fd_, &one, sizeof one);
  thread_.join();
  forget_display(display_);
  XCloseDisplay(display_);
  close(wake_fd_);
}

Outcome KeyGrabber::grab(FunctionKey key) {
  return run_on_event_thread([this, key] { return grab_now(key); });
}

Outcome KeyGrabber::ungrab(FunctionKey key) {
  return run_on_event_thread([this, key] { return ungrab_now(key); });
}

Outcome KeyGrabber::run_on_event_thread(const std::function<Outcome()>& request) {
  // A listener that calls grab or ungrab is already on the event thread; queueing would make it
  // wait for an answer that this same thread has to give.
  if (std::this_thread::get_id() == thread_.get_id()) return request();
  auto queued = std::make_shared<Request>();
  queued->body = request;
  std::future<Outcome> result = queued->answer.get_future();
  {
    std::lock_guard lock(requests_mutex_);
    // Checked under the lock that refuse_pending_requests holds, so a request is either queued
    // before that final sweep or refused here.
    if (stopping_) return fail("the hotkey thread has stopped");
    requests_.push_back(queued);
  }
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t written = write(wake_fd_, &one, sizeof one);
  return result.get();
}

// A key counts as grabbed when the server accepts it under every lock variant. XGrabKey returns
// before the server has decided, so the outcome is known after the trap's sync, and grabbed_ is
// written after that.
Outcome KeyGrabber::grab_now(FunctionKey key) {
  for (const auto& [code, grabbed_key] : grabbed_) {
    if (grabbed_key == key) return success();
  }
  std::string name = function_key_name(key);
  Result<KeyCode> code = keycode_for_keysym(display_, keysym_of(key), name.c_str());
  if (!code) return fail(code.error());
  Window root = DefaultRootWindow(display_);
  std::vector<unsigned> variants = lock_modifier_variants(display_);
  ErrorTrap trap(display_);
  for (unsigned modifiers : variants) {
    XGrabKey(display_, code.value(), modifiers, root, False, GrabModeAsync, GrabModeAsync);
  }
  if (int error = trap.sync_and_take_error(); error != 0) {
    // Variants accepted before the refusal are released again, so a refused key leaves no partial
    // grab. Errors of this cleanup are taken and dropped.
    for (unsigned modifiers : variants) XUngrabKey(display_, code.value(), modifiers, root);
    trap.sync_and_take_error();
    return fail(refusal_reason(key, error));
  }
  grabbed_[code.value()] = key;
  return success();
}

Outcome KeyGrabber::ungrab_now(FunctionKey key) {
  Window root = DefaultRootWindow(display_);
  for (auto it = grabbed_.begin(); it != grabbed_.end(); ++it) {
    if (it->second != key) continue;
    ErrorTrap trap(display_);
    for (unsigned modifiers : lock_modifier_variants(display_)) {
      XUngrabKey(display_, it->first, modifiers, root);
    }
    int error = trap.sync_and_take_error();
    // Without this, a key ungrabbed while down would stay in held_, and its first press after a
    // new grab would pass for auto-repeat.
    held_.erase(it->first);
    grabbed_.erase(it);
    if (error != 0) return fail("the X server refused to release " + function_key_name(key));
    return success();
  }
  return success();
}

void KeyGrabber::event_loop() {
  loop_until_stopped();
  refuse_pending_requests();
}

void KeyGrabber::loop_until_stopped() {
  for (;;) {
    // Xlib may already have read events into its own queue, where poll on the socket cannot see
    // them, so the queue is emptied before sleeping.
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      handle_event(event);
    }
    pollfd watched[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(watched, 2, -1) < 0) continue;
    if (watched[1].revents & POLLIN) {
      std::uint64_t count = 0;
      // Reading resets the counter; otherwise poll would keep returning at once. Several wake-ups
      // can merge into one read, which is why run_pending_requests empties the whole queue.
      [[maybe_unused]] ssize_t got = read(wake_fd_, &count, sizeof count);
      {
        std::lock_guard lock(requests_mutex_);
        if (stopping_ && requests_.empty()) return;
      }
      run_pending_requests();
    }
    if (watched[0].revents & (POLLERR | POLLHUP)) {
      std::fprintf(stderr, "[hotkey] lost the connection to the X display\n");
      return;
    }
  }
}

void KeyGrabber::run_pending_requests() {
  for (;;) {
    std::shared_ptr<Request> request;
    {
      std::lock_guard lock(requests_mutex_);
      if (requests_.empty()) return;
      request = std::move(requests_.front());
      requests_.pop_front();
    }
    // Runs with the mutex released, so other threads can queue requests while the X server is
    // being asked.
    request->answer.set_value(request->body());
  }
}

void KeyGrabber::refuse_pending_requests() {
  std::lock_guard lock(requests_mutex_);
  // Also needed when the loop ended by a lost connection: later callers are then refused at once
  // instead of queueing for a thread that is gone.
  stopping_ = true;
  for (auto& request : requests_) request->answer.set_value(fail("the hotkey thread has stopped"));
  requests_.clear();
}

// Without detectable auto-repeat the server reports a held key as release and
// press pairs with one time stamp.
bool KeyGrabber::is_auto_repeat_release(const XEvent& release) {
  // XPeekEvent blocks on an empty queue, so this first reads what has arrived without waiting.
  if (XEventsQueued(display_, QueuedAfterReading) == 0) return false;
  XEvent next;
  XPeekEvent(display_, &next);
  if (next.type != KeyPress || next.xkey.keycode != release.xkey.keycode ||
      next.xkey.time != release.xkey.time) {
    return false;
  }
  // Takes the paired press off the queue too. A release and press of one key code, both stamped
  // 5000, thus vanish together and the key stays in held_.
  XNextEvent(display_, &next);
  return true;
}

void KeyGrabber::handle_event(XEvent& event) {
  if (event.type == MappingNotify) {
    // Xlib caches the keyboard map, and keysym lookups for later grabs would use the old one
    // without this.
    XRefreshKeyboardMapping(&event.xmapping);
    return;
  }
  if (event.type != KeyPress && event.type != KeyRelease) return;
  auto code = static_cast<KeyCode>(event.xkey.keycode);
  auto found = grabbed_.find(code);
  if (found == grabbed_.end()) return;
  if (event.type == KeyPress) {
    if (!held_.insert(code).second) return;  // auto-repeat of a held key
    listener_(ShortcutEvent{found->second, KeyState::Pressed});
  } else {
    if (is_auto_repeat_release(event)) return;
    if (held_.erase(code) == 0) return;
    listener_(ShortcutEvent{found->second, KeyState::Released});
  }
}

}  // namespace wordwhirl::platform::x11
