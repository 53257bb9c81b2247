#pragma once
// Desktop services with a scripted foreground process and recorded starts
// and message boxes.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/headless/call_log.h"

namespace wordwhirl::platform::headless {

struct StartedProgram {
  std::string program;
  std::vector<std::string> arguments;
};

struct MessageBoxShown {
  std::string title;
  std::string text;
};

class HeadlessDesktop final : public Desktop {
 public:
  std::uint32_t own_process_id() override;
  std::optional<std::uint32_t> foreground_process_id() override;
  std::optional<std::string> process_image_path(std::uint32_t pid) override;
  Outcome start_program(const std::string& program,
                        const std::vector<std::string>& arguments) override;
  // Records the start like start_program; the program then ends as
  // `set_program_ending` says (by default it still runs).
  Result<std::optional<int>> start_program_and_watch(const std::string& program,
                                                     const std::vector<std::string>& arguments,
                                                     std::chrono::milliseconds limit) override;
  void show_warning_box(const std::string& title, const std::string& text) override;

  // Test controls.
  void set_own_process_id(std::uint32_t pid);
  void set_foreground_process(std::optional<std::uint32_t> pid);
  // A process that can be queried; one without an image path cannot.
  void set_process_image(std::uint32_t pid, std::string image_path);
  // Starting programs fails with this system text from now on.
  void fail_starts(std::string error);
  // The exit status a watched program ends with in time; none: it runs on.
  void set_program_ending(std::optional<int> status);

  std::vector<StartedProgram> started_programs() const;
  std::vector<MessageBoxShown> message_boxes() const;
  // "message_box" is recorded for each box, so tests can wait for one.
  const CallLog& log() const { return log_; }

 private:
  mutable std::mutex mutex_;
  std::uint32_t own_pid_ = 1000;
  std::optional<std::uint32_t> foreground_pid_;
  std::map<std::uint32_t, std::string> images_;
  std::optional<std::string> start_failure_;
  std::optional<int> program_ending_;
  std::vector<StartedProgram> started_;
  std::vector<MessageBoxShown> boxes_;
  CallLog log_;
};

}  // namespace wordwhirl::platform::headless
