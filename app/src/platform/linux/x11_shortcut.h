#pragma once
// The global-shortcut facility on X11: function keys grabbed on the root
// window, their presses and releases handed to the user-interface thread one
// at a time, in the order they happened.

#include <functional>
#include <memory>
#include <mutex>

#include "platform/linux/x11_key_grabber.h"
#include "platform/shortcut.h"

namespace wordwhirl::platform::x11 {

class X11Shortcut : public GlobalShortcut {
 public:
  // `to_ui_thread` runs work on the user-interface thread, in order.
  using UiPoster = std::function<void(std::function<void()>)>;
  explicit X11Shortcut(UiPoster to_ui_thread);

  void set_handler(Handler handler) override;
  // The X connection is made at the first registration; without an X
  // display the registration fails and says so.
  Outcome register_key(FunctionKey key) override;
  Outcome unregister_key(FunctionKey key) override;

 private:
  struct HandlerSlot {
    std::mutex mutex;
    Handler handler;
  };
  Result<KeyGrabber*> grabber();

  UiPoster to_ui_thread_;
  std::shared_ptr<HandlerSlot> slot_ = std::make_shared<HandlerSlot>();
  std::mutex grabber_mutex_;
  std::unique_ptr<KeyGrabber> grabber_;
};

}  // namespace wordwhirl::platform::x11
