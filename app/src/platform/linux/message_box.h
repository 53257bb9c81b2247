#pragma once
// A modal warning box with one OK button and no owner window.

#include <string>

#include "platform/linux/main_thread_queue.h"

namespace wordwhirl::platform::gtk {

// Shows the box on the main thread. From any other thread it returns when
// the user has closed it; on the main thread it returns at once, so that the
// event loop never nests.
void show_warning_box(MainThreadQueue& queue, const std::string& title, const std::string& text);

}  // namespace wordwhirl::platform::gtk
