#pragma once
// The webview application shell: windows from the manifest, page commands,
// events to the pages, managed state, asynchronous tasks and the event loop.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app_context.h"
#include "platform/command_reply.h"
#include "platform/desktop.h"
#include "platform/managed_state.h"
#include "platform/result.h"
#include "platform/shortcut.h"

namespace wordwhirl::platform {

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

struct PhysicalSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// A monitor's work area (what panels and docks leave free), in physical
// pixels, and its scale factor (device pixels per logical pixel).
struct Monitor {
  PhysicalPosition work_position;
  PhysicalSize work_size;
  double scale_factor = 1.0;
};

// Title-bar colours as colour references (0x00BBGGRR, red in the low byte).
struct FrameStyle {
  bool dark = false;
  std::uint32_t caption_colour = 0;
  std::uint32_t border_colour = 0;
  std::uint32_t text_colour = 0;
};

class Window {
 public:
  virtual ~Window() = default;

  virtual std::string label() const = 0;
  // Show and hide may be called from any thread, also while the caller
  // holds a lock: they never wait for the event-loop thread.
  virtual Outcome show() = 0;
  virtual Outcome hide() = 0;
  // Shrinks the window to the task bar; the program the user worked in
  // before comes to the front again. Like show and hide, it never waits.
  virtual Outcome minimize() = 0;
  // Shows the window in front of the others with the keyboard focus, from
  // the task bar too. Like show and hide, it never waits.
  virtual Outcome bring_to_front() = 0;
  // The monitor the window is on; none when it is on no monitor.
  virtual Result<std::optional<Monitor>> current_monitor() = 0;
  virtual Result<PhysicalSize> outer_size() = 0;
  virtual Outcome set_position(PhysicalPosition position) = 0;
  // Lets clicks and hovering pass through to the windows beneath.
  virtual Outcome set_ignore_cursor_events(bool ignore) = 0;
  // Paints the native frame; the error says why the window has no native
  // frame to paint. What the window manager makes of the colours is its own.
  virtual Outcome set_frame_style(const FrameStyle& style) = 0;
};

// Where an event goes: every window, or the one window with this label.
struct EventTarget {
  std::optional<std::string> window_label;

  static EventTarget all_windows() { return {}; }
  static EventTarget window(std::string label) { return {std::move(label)}; }
};

// Event names the shell accepts: letters, digits and - / : _ (not empty).
bool is_valid_event_name(std::string_view name);

class Shell;
// The application handle: cheap to clone, safe to keep on any thread.
using AppHandle = std::shared_ptr<Shell>;

// Answers a page command; returns false when the name is not one of the
// application's commands (the shell then answers with its own error).
using CommandHandler = std::function<bool(const AppHandle& app, CommandCall call)>;
using SetupRoutine = std::function<void(const AppHandle& app)>;

class Shell : public std::enable_shared_from_this<Shell> {
 public:
  virtual ~Shell() = default;

  AppHandle handle() { return shared_from_this(); }
  ManagedState& state() { return state_; }

  virtual GlobalShortcut& shortcut() = 0;
  virtual Desktop& desktop() = 0;

  // Before run: the command handler and the setup routine, which the shell
  // calls once on the event-loop thread after its windows exist.
  virtual void set_command_handler(CommandHandler handler) = 0;
  virtual void set_setup(SetupRoutine setup) = 0;

  // Creates the windows of the context, serves their pages from its assets,
  // runs the setup routine and then the event loop until it ends. The error
  // names what failed in building or running the shell.
  virtual Outcome run(AppContext context) = 0;

  // The window with this label, or null. May be called from any thread.
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;

  // Delivers an event with its JSON payload to the listeners of the target
  // windows. May be called from any thread, also while the caller holds a
  // lock; never waits for the pages or the event-loop thread.
  // A name that `is_valid_event_name` refuses is not sent: an error.
  // Events sent by one thread arrive in the order sent.
  virtual Outcome emit(const EventTarget& target, std::string_view event,
                       std::string_view payload_json) = 0;

  // Runs `task` on one of the shell's worker threads.
  virtual void spawn_task(std::function<void()> task) = 0;

  // Ends the event loop and starts this program again.
  virtual void restart() = 0;

 private:
  ManagedState state_;
};

struct DesktopShellOptions {
  // Test builds only: a WebDriver session may drive the main window.
  bool automation = false;
};

// The desktop's own shell (GTK and WebKitGTK on X11).
AppHandle create_desktop_shell(DesktopShellOptions options = {});

}  // namespace wordwhirl::platform
