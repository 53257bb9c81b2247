/*
 * Runs the GTK application: it sets up the toolkit and web context, creates the windows, and stays
 * in the main loop until that is told to quit. Commands from a page pass through deliver to the
 * registered handler, while emit sends events to pages by posting scripts to the main-thread
 * queue. The window list is shared between threads and guarded by its mutex. Handler and setup
 * routine have to be registered before run to take part from the start.
 */
#include "platform/linux/gtk_shell.h"

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>

#include "base/exec_self.h"
#include "platform/linux/session_check.h"
#include "platform/linux/web_context.h"

namespace wordwhirl::platform::gtk {
namespace {

constexpr std::size_t kWorkerThreads = 4;

// Starts this program again in place of the current process, with the
// arguments it was started with; returns only when that fails.
Outcome replace_process_with_fresh_start() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  // Arguments are separated by NUL bytes, and empty ones are kept: "a\0\0b\0" gives "a", "" and
  // "b".
  for (std::size_t start = 0; start < all.size();) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    arguments.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  std::vector<char*> argv;
  // These pointers refer into the strings of arguments, which must stay unchanged until the exec
  // call.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  exec_this_program(argv.data());
  return fail(std::string("could not start Wordwhirl again: ") + std::strerror(errno));
}

}  // namespace

GtkShell::GtkShell(DesktopShellOptions options)
    : shortcut_([queue = queue_](std::function<void()> work) { queue->post(std::move(work)); }),
      desktop_(queue_, x_queries_),
      tasks_(kWorkerThreads),
      options_(options) {}

GtkShell::~GtkShell() {
  // The windows were built on the web context, so the shell drops its references to them before
  // its reference to the context. Before run has adopted a thread this test is false, and there is
  // nothing to release yet.
  if (queue_->on_main_thread()) {
    windows_.clear();
    if (web_ != nullptr) g_object_unref(web_);
  }
}

void GtkShell::set_command_handler(CommandHandler handler) { handler_ = std::move(handler); }

void GtkShell::set_setup(SetupRoutine setup) { setup_ = std::move(setup); }

Outcome GtkShell::run(AppContext context) {
  if (ran_) return fail("the shell's event loop runs once per process");
  // Set before GTK is opened, so a run that fails for want of a display cannot be repeated either.
  ran_ = true;
  tell_once_if_wayland();
  // Prefers X11 and falls back to any other backend; GDK heeds this only if it comes before the
  // display is opened.
  gdk_set_allowed_backends("x11,*");
  if (!gtk_init_check(nullptr, nullptr)) {
    return fail(
        "GTK cannot open a display: Wordwhirl needs a graphical session (DISPLAY or "
        "WAYLAND_DISPLAY)");
  }
  queue_->adopt_current_thread();
  web_ = create_web_context(context);
#ifdef WORDWHIRL_AUTOMATION
  if (options_.automation) {
    allow_automation(web_, context, [this]() -> WebKitWebView* {
      // The window is looked up at each call because none exists yet at this point. The downcast
      // holds since the list contains only WebWindow objects.
      std::shared_ptr<Window> main = window("main");
      return main ? static_cast<WebWindow&>(*main).web_view() : nullptr;
    });
  }
#endif
  create_windows(context);
  // The windows exist by now but the loop is not running, so work that setup posts to the queue
  // waits for gtk_main.
  if (setup_) setup_(handle());
  gtk_main();
  if (restart_requested_) return replace_process_with_fresh_start();
  return success();
}

void GtkShell::create_windows(const AppContext& context) {
  WindowServices services;
  services.queue = queue_;
  services.x_queries = x_queries_;
  // These callbacks capture the shell by plain pointer and must not be called once it is
  // destroyed.
  services.deliver_command = [this](BridgeCall call, CommandReply reply) {
    deliver(std::move(call), std::move(reply));
  };
  services.open_externally = [this](const std::string& address) {
    Outcome opened = desktop_.start_program("xdg-open", {address});
    if (!opened)
      std::fprintf(stderr, "[wordwhirl] could not open %s: %s\n", address.c_str(),
                   opened.error().c_str());
  };
  services.closed = [this](const std::string& label) { on_window_closed(label); };
  services.automation = options_.automation;
  for (const WindowSpec& entry : context.windows) {
    // Construction happens outside the lock, so the non-recursive mutex is free if window() is
    // called meanwhile.
    auto created = std::make_shared<WebWindow>(entry, context, web_, services);
    std::lock_guard lock(windows_mutex_);
    windows_.push_back(std::move(created));
  }
}

void GtkShell::deliver(BridgeCall call, CommandReply reply) {
  // Both reply and the command name are copied first, because the call below moves the originals
  // away and a failure must still be answered.
  CommandReply fallback = reply;  // shares the one answer with `reply`
  std::string name = call.command;
  bool known = false;
  try {
    // Without a handler the expression stops at false, and the page gets the "not found"
    // rejection.
    known = handler_ &&
            handler_(handle(), CommandCall{std::move(call.command), std::move(call.arguments_json),
                                           std::move(reply)});
  } catch (const std::exception& error) {
    fallback.reject("the command " + name + " failed: " + error.what());
    return;
  }
  if (!known) fallback.reject("command " + name + " not found");
}

void GtkShell::on_window_closed(const std::string& label) {
  if (label == "main") gtk_main_quit();
}

std::shared_ptr<Window> GtkShell::window(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  for (const auto& candidate : windows_) {
    if (candidate->label() == label) return candidate;
  }
  return nullptr;
}

Outcome GtkShell::emit(const EventTarget& target, std::string_view event,
                       std::string_view payload_json) {
  if (!is_valid_event_name(event)) {
    return fail("the event name \"" + std::string(event) +
                "\" is not valid: use letters, digits and - / : _");
  }
  if (!nlohmann::json::accept(payload_json)) {
    return fail("the payload of event " + std::string(event) + " is not JSON");
  }
  // The shared pointers copied here keep the windows alive until the posted work has run, without
  // holding the lock that long.
  std::vector<std::shared_ptr<WebWindow>> targets;
  {
    std::lock_guard lock(windows_mutex_);
    for (const auto& candidate : windows_) {
      if (!target.window_label || candidate->label() == *target.window_label)
        targets.push_back(candidate);
    }
  }
  if (target.window_label && targets.empty())
    return fail("there is no window labelled " + *target.window_label);
  // The script is built now, on the caller's thread, because the event and payload views may not
  // outlive this call.
  queue_->post([targets = std::move(targets), script = event_dispatch_script(event, payload_json)] {
    for (const auto& window : targets) window->run_script(script);
  });
  return success();
}

void GtkShell::spawn_task(std::function<void()> task) { tasks_.spawn(std::move(task)); }

void GtkShell::restart() {
  // Set before the quit is posted, so that run sees it once the loop has ended. The post also
  // brings gtk_main_quit to the main thread.
  restart_requested_ = true;
  queue_->post([] { gtk_main_quit(); });
}

}  // namespace wordwhirl::platform::gtk

namespace wordwhirl::platform {

AppHandle create_desktop_shell(DesktopShellOptions options) {
  return std::make_shared<gtk::GtkShell>(options);
}

}  // namespace wordwhirl::platform
