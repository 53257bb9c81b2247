#pragma once
// Desktop services: the foreground process, starting programs, message boxes.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace wordwhirl::platform {

class Desktop {
 public:
  virtual ~Desktop() = default;

  // This process's id.
  virtual std::uint32_t own_process_id() = 0;

  // The id of the process that owns the focused top-level window; none when
  // no window has the focus or its process is unknown.
  virtual std::optional<std::uint32_t> foreground_process_id() = 0;

  // The full path of a process's executable image; none when the process
  // cannot be queried.
  virtual std::optional<std::string> process_image_path(std::uint32_t pid) = 0;

  // Starts `program` (searched on PATH) with exactly these arguments, no
  // shell in between, and does not wait for it. The error is the system's
  // text for why it could not be started.
  virtual Outcome start_program(const std::string& program,
                                const std::vector<std::string>& arguments) = 0;

  // Starts `program` as start_program does and waits at most `limit` for it
  // to end: its exit status when it has ended by then (128 plus the signal's
  // number when a signal ended it), none while it still runs (it is left
  // running).
  virtual Result<std::optional<int>> start_program_and_watch(
      const std::string& program, const std::vector<std::string>& arguments,
      std::chrono::milliseconds limit) = 0;

  // Shows a modal warning box with an OK button and no owner window, and
  // returns when the user closes it. May be called from any thread.
  virtual void show_warning_box(const std::string& title, const std::string& text) = 0;
};

}  // namespace wordwhirl::platform
