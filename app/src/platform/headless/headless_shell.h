#pragma once
// A shell without a desktop: windows, events, commands and tasks are recorded
// for tests, which also inject failures and drive commands and key events.

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/headless/call_log.h"
#include "platform/headless/headless_desktop.h"
#include "platform/headless/headless_shortcut.h"
#include "platform/headless/headless_window.h"
#include "platform/shell.h"

namespace wordwhirl::platform::headless {

struct RecordedEvent {
  std::optional<std::string> window;  // none: every window
  std::string name;
  std::string payload;
};

// The answer a command gave, once it has given one.
struct CommandAnswer {
  bool ok = false;
  std::string body;  // JSON text of a result, or the error message
};

class PendingAnswer {
 public:
  bool handled() const { return handled_; }
  std::optional<CommandAnswer> answer() const;

 private:
  friend class HeadlessShell;
  struct Slot {
    mutable std::mutex mutex;
    std::optional<CommandAnswer> answer;
  };
  bool handled_ = false;
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

class HeadlessShell final : public Shell {
 public:
  static std::shared_ptr<HeadlessShell> create();

  GlobalShortcut& shortcut() override { return shortcut_; }
  Desktop& desktop() override { return desktop_; }
  void set_command_handler(CommandHandler handler) override;
  void set_setup(SetupRoutine setup) override;
  // Creates the context's windows, runs the setup routine and returns (there
  // is no loop to run).
  Outcome run(AppContext context) override;
  std::shared_ptr<Window> window(std::string_view label) override;
  Outcome emit(const EventTarget& target, std::string_view event,
               std::string_view payload_json) override;
  void spawn_task(std::function<void()> task) override;
  void restart() override;

  // Test controls.
  HeadlessShortcut& headless_shortcut() { return shortcut_; }
  HeadlessDesktop& headless_desktop() { return desktop_; }
  std::shared_ptr<HeadlessWindow> add_window(const std::string& label, bool visible = false);
  std::shared_ptr<HeadlessWindow> headless_window(std::string_view label);
  void fail_emits(std::optional<std::string> error);
  void fail_run(std::optional<std::string> error);

  // Calls the command handler as a page would.
  PendingAnswer invoke(const std::string& name, std::optional<std::string> arguments_json);
  // Runs the queued tasks (and those they queue) on the calling thread.
  void run_tasks();

  std::vector<RecordedEvent> events() const;
  std::vector<RecordedEvent> events_named(const std::string& name) const;
  void clear_events();
  // Waits (with a long guard time) until `done` holds for the events sent.
  bool wait_for_events(const std::function<bool(const std::vector<RecordedEvent>&)>& done) const;

  bool ran() const;
  std::optional<AppContext> context() const;
  int restarts() const;
  // "set_command_handler", "set_setup", "run", "emit <name>",
  // "spawn_task", "restart" in the order called.
  const CallLog& log() const { return log_; }

 private:
  HeadlessShell() = default;

  HeadlessShortcut shortcut_;
  HeadlessDesktop desktop_;
  CallLog log_;

  mutable std::mutex mutex_;
  mutable std::condition_variable events_changed_;
  CommandHandler command_handler_;
  SetupRoutine setup_;
  std::map<std::string, std::shared_ptr<HeadlessWindow>, std::less<>> windows_;
  std::vector<RecordedEvent> events_;
  std::deque<std::function<void()>> tasks_;
  std::optional<std::string> emit_failure_;
  std::optional<std::string> run_failure_;
  std::optional<AppContext> context_;
  bool ran_ = false;
  int restarts_ = 0;
};

}  // namespace wordwhirl::platform::headless
