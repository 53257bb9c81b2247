#pragma once
// One manifest window: a GTK window holding a web view on the app's pages.
//
// Created and driven on the GTK main thread. Changes (show, hide, move, input
// shape) are queued in the order asked, from any thread, without waiting;
// questions (size, monitor) wait for the main thread's answer.
//
// Scripts for the page (events) wait until the page has loaded (its load
// event, when its own scripts have subscribed) and then run in the order
// they came. A transparent window without a compositor to blend it is cut
// with the X Shape extension to what its page paints, instead of showing an
// opaque box around it.
//
// A decorated window draws its own title bar, a GtkHeaderBar, so that the
// frame style's colours reach it (a window manager's frame takes only the
// dark or light hint), and a resizable one starts inside the work area of
// its monitor, shrunk to it when its size does not fit.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "platform/app_context.h"
#include "platform/linux/bridge_protocol.h"
#include "platform/linux/main_thread_queue.h"
#include "platform/linux/x11_connection.h"
#include "platform/shell.h"

namespace wordwhirl::platform::gtk {

struct WindowServices {
  std::shared_ptr<MainThreadQueue> queue;
  std::shared_ptr<x11::SharedConnection> x_queries;
  // A page command that passed the bridge's checks.
  std::function<void(BridgeCall call, CommandReply reply)> deliver_command;
  // An address outside the app that the user asked to follow.
  std::function<void(const std::string& address)> open_externally;
  // The window was closed by the user or the system.
  std::function<void(const std::string& label)> closed;
  // Test builds only: the view of `main` is one a WebDriver session may
  // drive, and the pages' console lines go to standard output.
  bool automation = false;
};

class WebWindow : public Window, public std::enable_shared_from_this<WebWindow> {
 public:
  // On the main thread: builds the window and starts loading its page.
  WebWindow(const WindowSpec& entry, const AppContext& context, WebKitWebContext* web,
            WindowServices services);
  ~WebWindow() override;

  std::string label() const override { return entry_.label; }
  Outcome show() override;
  Outcome hide() override;
  Outcome minimize() override;
  Outcome bring_to_front() override;
  Result<std::optional<Monitor>> current_monitor() override;
  Result<PhysicalSize> outer_size() override;
  Outcome set_position(PhysicalPosition position) override;
  Outcome set_ignore_cursor_events(bool ignore) override;
  Outcome set_frame_style(const FrameStyle& style) override;

  // Main thread only: runs a script in the page (once it has loaded);
  // nothing comes back.
  void run_script(const std::string& script);
  // Main thread only: the web view while the window is open, else null.
  WebKitWebView* web_view() const { return view_; }

 private:
  void build_window(const AppContext& context);
  void add_header_bar();
  void fit_into_work_area();
  void build_web_view(WebKitWebContext* web);
  Outcome change(std::function<void(GtkWidget* window)> action);
  void disconnect_signals();
  int scale() const;
  void evaluate(const std::string& script);
  void reshape();

  static void on_destroy(GtkWidget* widget, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_page_loaded(WebKitUserContentManager* manager, WebKitJavascriptResult* message,
                             gpointer self);
  static void on_map(GtkWidget* widget, gpointer self);
  static void on_page_painted(WebKitUserContentManager* manager, WebKitJavascriptResult* message,
                              gpointer self);
  static void on_snapshot(GObject* view, GAsyncResult* result, gpointer weak_self);

  WindowSpec entry_;
  WindowServices services_;
  GtkWidget* window_ = nullptr;  // null once closed
  WebKitWebView* view_ = nullptr;
  bool page_loaded_ = false;
  std::deque<std::string> waiting_scripts_;  // until the page has loaded
  bool shaped_ = false;                      // cut to the painted area
  bool snapshot_running_ = false;
  bool reshape_again_ = false;
  GtkCssProvider* frame_css_ = nullptr;  // the frame style's colours, once set
};

}  // namespace wordwhirl::platform::gtk
