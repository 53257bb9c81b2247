/*
 * Opens the key grabber on first use and passes its events from the event thread to the poster.
 * Posted tasks share ownership of the handler slot, so one that runs after this object is gone
 * still has a valid slot.
 */
#include "platform/linux/x11_shortcut.h"

namespace wordwhirl::platform::x11 {

X11Shortcut::X11Shortcut(UiPoster to_ui_thread) : to_ui_thread_(std::move(to_ui_thread)) {}

void X11Shortcut::set_handler(Handler handler) {
  std::lock_guard lock(slot_->mutex);
  slot_->handler = std::move(handler);
}

Result<KeyGrabber*> X11Shortcut::grabber() {
  std::lock_guard lock(grabber_mutex_);
  if (!grabber_) {
    auto opened =
        KeyGrabber::open([slot = slot_, post = to_ui_thread_](const ShortcutEvent& event) {
          post([slot, event] {
            Handler handler;
            {
              std::lock_guard slot_lock(slot->mutex);
              // Copied so that the handler runs with the mutex free and may call set_handler
              // itself. The task uses the handler set when it runs.
              handler = slot->handler;
            }
            if (handler) handler(event);
          });
        });
    if (!opened) return fail(opened.error());
    grabber_ = std::move(opened.value());
  }
  return grabber_.get();
}

Outcome X11Shortcut::register_key(FunctionKey key) {
  Result<KeyGrabber*> keys = grabber();
  if (!keys) return fail(keys.error());
  return keys.value()->grab(key);
}

Outcome X11Shortcut::unregister_key(FunctionKey key) {
  Result<KeyGrabber*> keys = grabber();
  if (!keys) return fail(keys.error());
  return keys.value()->ungrab(key);
}

}  // namespace wordwhirl::platform::x11
