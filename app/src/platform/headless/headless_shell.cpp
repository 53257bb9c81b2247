/*
 * Stands in for the application shell: it stores handlers, windows, events and tasks under mutex_
 * and lets the test decide when they act. The setup routine, command handler and tasks are taken
 * out under the lock and called after it is released, because they may call back into the shell
 * and the mutex is not recursive. A test typically sets the handlers, calls run, then uses invoke
 * and run_tasks and inspects the recorded events.
 */
#include "platform/headless/headless_shell.h"

#include <chrono>
#include <utility>

namespace wordwhirl::platform::headless {
namespace {
// An upper bound for a condition that never comes true; a wait that succeeds ends as soon as its
// condition holds.
constexpr auto kGuardTime = std::chrono::seconds(30);
}

std::optional<CommandAnswer> PendingAnswer::answer() const {
  std::lock_guard lock(slot_->mutex);
  return slot_->answer;
}

std::shared_ptr<HeadlessShell> HeadlessShell::create() {
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<HeadlessShell>(new HeadlessShell());
}

void HeadlessShell::set_command_handler(CommandHandler handler) {
  log_.record("set_command_handler");
  std::lock_guard lock(mutex_);
  command_handler_ = std::move(handler);
}

void HeadlessShell::set_setup(SetupRoutine setup) {
  log_.record("set_setup");
  std::lock_guard lock(mutex_);
  setup_ = std::move(setup);
}

// An injected failure returns before windows, context_ or ran_ change, and the setup routine is
// not called.
Outcome HeadlessShell::run(AppContext context) {
  log_.record("run");
  SetupRoutine setup;
  {
    std::lock_guard lock(mutex_);
    if (run_failure_) return fail(*run_failure_);
    for (const auto& window_spec : context.windows) {
      // A window already added under this label is kept, so a test can prepare one before run and
      // hold on to it.
      if (!windows_.count(window_spec.label)) {
        windows_[window_spec.label] =
            std::make_shared<HeadlessWindow>(window_spec.label, window_spec.visible);
      }
    }
    // The window list has to be read before this move empties the context.
    context_ = std::move(context);
    ran_ = true;
    setup = setup_;
  }
  if (setup) setup(handle());
  return success();
}

std::shared_ptr<Window> HeadlessShell::window(std::string_view label) {
  return headless_window(label);
}

std::shared_ptr<HeadlessWindow> HeadlessShell::headless_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return nullptr;
  return found->second;
}

std::shared_ptr<HeadlessWindow> HeadlessShell::add_window(const std::string& label, bool visible) {
  std::lock_guard lock(mutex_);
  auto window = std::make_shared<HeadlessWindow>(label, visible);
  windows_[label] = window;
  return window;
}

// The attempt is logged first, then the name is checked, then the injected failure; an event
// refused by either check is not stored and wakes no waiter.
Outcome HeadlessShell::emit(const EventTarget& target, std::string_view event,
                            std::string_view payload_json) {
  log_.record("emit " + std::string(event));
  if (!is_valid_event_name(event)) return fail("invalid event name " + std::string(event));
  {
    std::lock_guard lock(mutex_);
    if (emit_failure_) return fail(*emit_failure_);
    events_.push_back({target.window_label, std::string(event), std::string(payload_json)});
  }
  events_changed_.notify_all();
  return success();
}

void HeadlessShell::spawn_task(std::function<void()> task) {
  log_.record("spawn_task");
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
}

void HeadlessShell::restart() {
  log_.record("restart");
  std::lock_guard lock(mutex_);
  ++restarts_;
}

void HeadlessShell::fail_emits(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  emit_failure_ = std::move(error);
}

void HeadlessShell::fail_run(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  run_failure_ = std::move(error);
}

// The reply shares ownership of the slot, so a handler may answer after this call has returned,
// even once the PendingAnswer is gone. Without a handler the result is unhandled and has no
// answer.
PendingAnswer HeadlessShell::invoke(const std::string& name,
                                    std::optional<std::string> arguments_json) {
  CommandHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = command_handler_;
  }
  PendingAnswer pending;
  if (!handler) return pending;
  auto slot = pending.slot_;
  CommandReply reply([slot](bool ok, std::string body) {
    std::lock_guard lock(slot->mutex);
    slot->answer = CommandAnswer{ok, std::move(body)};
  });
  pending.handled_ = handler(handle(), CommandCall{name, std::move(arguments_json), reply});
  return pending;
}

// Each task leaves the queue before it runs, and runs unlocked so that it can queue more. If A and
// B are waiting and A queues C, the order is A, B, C. A task that keeps queueing another keeps
// this loop running.
void HeadlessShell::run_tasks() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

std::vector<RecordedEvent> HeadlessShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<RecordedEvent> HeadlessShell::events_named(const std::string& name) const {
  std::vector<RecordedEvent> named;
  for (auto& event : events()) {
    if (event.name == name) named.push_back(event);
  }
  return named;
}

void HeadlessShell::clear_events() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

// `done` runs with mutex_ held, so it must look at the list it is given and not call events() or
// other locking methods. The result is false if it still does not hold when the guard time ends.
bool HeadlessShell::wait_for_events(
    const std::function<bool(const std::vector<RecordedEvent>&)>& done) const {
  std::unique_lock lock(mutex_);
  return events_changed_.wait_for(lock, kGuardTime, [&] { return done(events_); });
}

bool HeadlessShell::ran() const {
  std::lock_guard lock(mutex_);
  return ran_;
}

std::optional<AppContext> HeadlessShell::context() const {
  std::lock_guard lock(mutex_);
  return context_;
}

int HeadlessShell::restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

}  // namespace wordwhirl::platform::headless
