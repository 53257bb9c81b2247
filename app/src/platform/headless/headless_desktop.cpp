/*
 * Answers process queries from values a test has set, and keeps program starts and warning boxes
 * in lists instead of carrying them out. mutex_ guards those values and lists; log_ is written
 * outside it. Both ways to start a program go through start_program, so one injected failure stops
 * either.
 */
#include "platform/headless/headless_desktop.h"

#include <utility>

namespace wordwhirl::platform::headless {

std::uint32_t HeadlessDesktop::own_process_id() {
  std::lock_guard lock(mutex_);
  return own_pid_;
}

std::optional<std::uint32_t> HeadlessDesktop::foreground_process_id() {
  std::lock_guard lock(mutex_);
  return foreground_pid_;
}

std::optional<std::string> HeadlessDesktop::process_image_path(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  auto found = images_.find(pid);
  if (found == images_.end()) return std::nullopt;
  return found->second;
}

// The call is logged before the failure check, so a refused start appears in the log but not in
// started_programs(). Program "a" with arguments "b" and "c" logs "start a b c"; started_ keeps
// the arguments separate, which matters when one contains a space.
Outcome HeadlessDesktop::start_program(const std::string& program,
                                       const std::vector<std::string>& arguments) {
  std::string call = "start " + program;
  for (const auto& argument : arguments) call += " " + argument;
  log_.record(call);
  std::lock_guard lock(mutex_);
  if (start_failure_) return fail(*start_failure_);
  started_.push_back({program, arguments});
  return success();
}

Result<std::optional<int>> HeadlessDesktop::start_program_and_watch(
    const std::string& program, const std::vector<std::string>& arguments,
    std::chrono::milliseconds) {
  // start_program locks mutex_ itself and std::mutex is not recursive, so it must return before
  // the lock below is taken.
  if (auto started = start_program(program, arguments); !started) return fail(started.error());
  std::lock_guard lock(mutex_);
  return program_ending_;
}

void HeadlessDesktop::set_program_ending(std::optional<int> status) {
  std::lock_guard lock(mutex_);
  program_ending_ = status;
}

void HeadlessDesktop::show_warning_box(const std::string& title, const std::string& text) {
  {
    // The box is stored before the log entry appears, so a test woken by "message_box" already
    // finds it in message_boxes().
    std::lock_guard lock(mutex_);
    boxes_.push_back({title, text});
  }
  log_.record("message_box");
}

void HeadlessDesktop::set_own_process_id(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  own_pid_ = pid;
}

void HeadlessDesktop::set_foreground_process(std::optional<std::uint32_t> pid) {
  std::lock_guard lock(mutex_);
  foreground_pid_ = pid;
}

void HeadlessDesktop::set_process_image(std::uint32_t pid, std::string image_path) {
  std::lock_guard lock(mutex_);
  images_[pid] = std::move(image_path);
}

void HeadlessDesktop::fail_starts(std::string error) {
  std::lock_guard lock(mutex_);
  start_failure_ = std::move(error);
}

std::vector<StartedProgram> HeadlessDesktop::started_programs() const {
  std::lock_guard lock(mutex_);
  return started_;
}

std::vector<MessageBoxShown> HeadlessDesktop::message_boxes() const {
  std::lock_guard lock(mutex_);
  return boxes_;
}

}  // namespace wordwhirl::platform::headless
