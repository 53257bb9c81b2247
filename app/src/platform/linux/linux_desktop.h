#pragma once
// Desktop services on Linux: the X11 foreground process, /proc for the
// executable, posix_spawn for programs, GTK for the message box.

#include <memory>

#include "platform/desktop.h"
#include "platform/linux/main_thread_queue.h"
#include "platform/linux/x11_connection.h"

namespace wordwhirl::platform::gtk {

// The executable of a process as /proc shows it, without the " (deleted)"
// mark of a replaced file; none when it cannot be read.
std::optional<std::string> executable_of(std::uint32_t pid);

class LinuxDesktop : public Desktop {
 public:
  LinuxDesktop(std::shared_ptr<MainThreadQueue> queue,
               std::shared_ptr<x11::SharedConnection> x_queries);

  std::uint32_t own_process_id() override;
  std::optional<std::uint32_t> foreground_process_id() override;
  std::optional<std::string> process_image_path(std::uint32_t pid) override;
  Outcome start_program(const std::string& program,
                        const std::vector<std::string>& arguments) override;
  Result<std::optional<int>> start_program_and_watch(const std::string& program,
                                                     const std::vector<std::string>& arguments,
                                                     std::chrono::milliseconds limit) override;
  void show_warning_box(const std::string& title, const std::string& text) override;

 private:
  std::shared_ptr<MainThreadQueue> queue_;
  std::shared_ptr<x11::SharedConnection> x_queries_;
};

}  // namespace wordwhirl::platform::gtk
