#pragma once
// A window that records what is asked of it.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/headless/call_log.h"
#include "platform/shell.h"

namespace wordwhirl::platform::headless {

class HeadlessWindow final : public Window {
 public:
  HeadlessWindow(std::string label, bool visible);

  std::string label() const override;
  Outcome show() override;
  Outcome hide() override;
  Outcome minimize() override;
  Outcome bring_to_front() override;
  Result<std::optional<Monitor>> current_monitor() override;
  Result<PhysicalSize> outer_size() override;
  Outcome set_position(PhysicalPosition position) override;
  Outcome set_ignore_cursor_events(bool ignore) override;
  Outcome set_frame_style(const FrameStyle& style) override;

  // Test controls.
  void set_monitor(std::optional<Monitor> monitor);
  void set_outer_size(PhysicalSize size);
  // Makes the named operation ("show", "hide", "minimize", "bring_to_front",
  // "current_monitor",
  // "outer_size", "set_position", "set_ignore_cursor_events",
  // "set_frame_style") fail with this error from now on.
  void fail(const std::string& operation, std::string error);

  bool visible() const;
  bool minimized() const;
  PhysicalPosition position() const;
  bool ignores_cursor() const;
  std::optional<FrameStyle> frame_style() const;
  // Every call in order, such as "show", "hide", "set_position 10 20".
  const CallLog& log() const { return log_; }

 private:
  std::optional<Error> failure(const std::string& operation) const;

  const std::string label_;
  mutable std::mutex mutex_;
  bool visible_;
  bool minimized_ = false;
  std::optional<Monitor> monitor_;
  PhysicalSize size_{280, 44};
  PhysicalPosition position_;
  bool ignores_cursor_ = false;
  std::optional<FrameStyle> frame_style_;
  std::map<std::string, std::string> failures_;
  CallLog log_;
};

}  // namespace wordwhirl::platform::headless
