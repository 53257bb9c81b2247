/*
 * Models a window as a few fields that its operations change and tests read back. The operations
 * follow one pattern: record the call, look for an injected failure under the operation's name,
 * then take mutex_ and change or read the state. A failed operation is therefore logged but leaves
 * the window as it was.
 */
#include "platform/headless/headless_window.h"

#include <utility>

namespace wordwhirl::platform::headless {

HeadlessWindow::HeadlessWindow(std::string label, bool visible)
    : label_(std::move(label)), visible_(visible) {}

// Needs no lock, as no method here changes label_ after construction.
std::string HeadlessWindow::label() const { return label_; }

// Locks mutex_ itself, so operations must call it before taking their own lock or they would
// deadlock. It gives back an Error to return directly, because inside this class the name `fail`
// means the test control below.
std::optional<Error> HeadlessWindow::failure(const std::string& operation) const {
  std::lock_guard lock(mutex_);
  auto found = failures_.find(operation);
  if (found == failures_.end()) return std::nullopt;
  return Error{found->second};
}

Outcome HeadlessWindow::show() {
  log_.record("show");
  if (auto error = failure("show")) return *error;
  std::lock_guard lock(mutex_);
  visible_ = true;
  // Showing also ends the minimized state, whereas hide leaves that flag alone.
  minimized_ = false;
  return success();
}

Outcome HeadlessWindow::hide() {
  log_.record("hide");
  if (auto error = failure("hide")) return *error;
  std::lock_guard lock(mutex_);
  visible_ = false;
  return success();
}

Outcome HeadlessWindow::minimize() {
  log_.record("minimize");
  if (auto error = failure("minimize")) return *error;
  std::lock_guard lock(mutex_);
  // visible_ stays as it is, so a minimized window can still report itself visible.
  minimized_ = true;
  return success();
}

Outcome HeadlessWindow::bring_to_front() {
  log_.record("bring_to_front");
  if (auto error = failure("bring_to_front")) return *error;
  std::lock_guard lock(mutex_);
  visible_ = true;
  minimized_ = false;
  return success();
}

Result<std::optional<Monitor>> HeadlessWindow::current_monitor() {
  log_.record("current_monitor");
  if (auto error = failure("current_monitor")) return *error;
  std::lock_guard lock(mutex_);
  // An empty monitor_ is a successful answer holding no monitor, distinct from an injected
  // failure.
  return monitor_;
}

Result<PhysicalSize> HeadlessWindow::outer_size() {
  log_.record("outer_size");
  if (auto error = failure("outer_size")) return *error;
  std::lock_guard lock(mutex_);
  return size_;
}

Outcome HeadlessWindow::set_position(PhysicalPosition position) {
  // The log entry carries the coordinates, such as "set_position 10 20", but failures are looked
  // up by the bare name and so apply to any position.
  log_.record("set_position " + std::to_string(position.x) + " " + std::to_string(position.y));
  if (auto error = failure("set_position")) return *error;
  std::lock_guard lock(mutex_);
  position_ = position;
  return success();
}

Outcome HeadlessWindow::set_ignore_cursor_events(bool ignore) {
  log_.record(std::string("set_ignore_cursor_events ") + (ignore ? "true" : "false"));
  if (auto error = failure("set_ignore_cursor_events")) return *error;
  std::lock_guard lock(mutex_);
  ignores_cursor_ = ignore;
  return success();
}

Outcome HeadlessWindow::set_frame_style(const FrameStyle& style) {
  log_.record("set_frame_style");
  if (auto error = failure("set_frame_style")) return *error;
  std::lock_guard lock(mutex_);
  frame_style_ = style;
  return success();
}

void HeadlessWindow::set_monitor(std::optional<Monitor> monitor) {
  std::lock_guard lock(mutex_);
  monitor_ = monitor;
}

void HeadlessWindow::set_outer_size(PhysicalSize size) {
  std::lock_guard lock(mutex_);
  size_ = size;
}

// The name must match the one the operation looks up, such as "show"; an unknown name has no
// effect. Repeating a name replaces its error text.
void HeadlessWindow::fail(const std::string& operation, std::string error) {
  std::lock_guard lock(mutex_);
  failures_[operation] = std::move(error);
}

bool HeadlessWindow::visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}

bool HeadlessWindow::minimized() const {
  std::lock_guard lock(mutex_);
  return minimized_;
}

PhysicalPosition HeadlessWindow::position() const {
  std::lock_guard lock(mutex_);
  return position_;
}

bool HeadlessWindow::ignores_cursor() const {
  std::lock_guard lock(mutex_);
  return ignores_cursor_;
}

std::optional<FrameStyle> HeadlessWindow::frame_style() const {
  std::lock_guard lock(mutex_);
  return frame_style_;
}

}  // namespace wordwhirl::platform::headless
