#pragma once
// The webview application shell on GTK 3 and WebKitGTK 4.1.
//
// `run` opens GTK, builds one window per manifest entry on a shared WebKit
// context, runs the setup routine and then the main loop. Page commands are
// handed to the command handler on the main thread; events, window changes and
// command answers from any thread reach the main thread through one ordered
// queue. Closing the window `main` ends the loop (there is no tray icon to
// bring it back).

#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/linux/linux_desktop.h"
#include "platform/linux/main_thread_queue.h"
#include "platform/linux/task_pool.h"
#include "platform/linux/web_window.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_shortcut.h"
#include "platform/shell.h"

namespace wordwhirl::platform::gtk {

class GtkShell : public Shell {
 public:
  GtkShell();
  ~GtkShell() override;

  GlobalShortcut& shortcut() override { return shortcut_; }
  Desktop& desktop() override { return desktop_; }
  void set_command_handler(CommandHandler handler) override;
  void set_setup(SetupRoutine setup) override;
  Outcome run(AppContext context) override;
  std::shared_ptr<Window> window(std::string_view label) override;
  Outcome emit(const EventTarget& target, std::string_view event,
               std::string_view payload_json) override;
  void spawn_task(std::function<void()> task) override;
  void restart() override;

  // The queue to the main thread, for the parts of this layer that need it.
  const std::shared_ptr<MainThreadQueue>& main_queue() const { return queue_; }

 private:
  void create_windows(const AppContext& context);
  void deliver(BridgeCall call, CommandReply reply);
  void on_window_closed(const std::string& label);

  std::shared_ptr<MainThreadQueue> queue_ = std::make_shared<MainThreadQueue>();
  std::shared_ptr<x11::SharedConnection> x_queries_ = std::make_shared<x11::SharedConnection>();
  x11::X11Shortcut shortcut_;
  LinuxDesktop desktop_;
  TaskPool tasks_;
  CommandHandler handler_;
  SetupRoutine setup_;
  std::mutex windows_mutex_;
  std::vector<std::shared_ptr<WebWindow>> windows_;
  WebKitWebContext* web_ = nullptr;
  std::atomic<bool> restart_requested_{false};
  bool ran_ = false;
};

}  // namespace wordwhirl::platform::gtk
