/*
 * Answers desktop queries from /proc and a shared X connection, and passes program starts and
 * message boxes on to their helpers. Process paths come from executable_of, which needs no object;
 * only the foreground query uses the X connection, and only the warning box uses the main-thread
 * queue.
 */
#include "platform/linux/linux_desktop.h"

#include <unistd.h>

#include <string_view>

#include "platform/linux/message_box.h"
#include "platform/linux/program_starter.h"
#include "platform/linux/x11_foreground.h"

namespace wordwhirl::platform::gtk {

std::optional<std::string> executable_of(std::uint32_t pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char target[4096];
  ssize_t length = readlink(link.c_str(), target, sizeof target);
  // readlink neither terminates the text nor reports truncation, so a result that fills all 4096
  // bytes counts as unreadable.
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return std::nullopt;
  std::string path(target, static_cast<std::size_t>(length));
  constexpr std::string_view kDeleted = " (deleted)";
  // "/usr/bin/app (deleted)" becomes "/usr/bin/app", the path the program was started from.
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

LinuxDesktop::LinuxDesktop(std::shared_ptr<MainThreadQueue> queue,
                           std::shared_ptr<x11::SharedConnection> x_queries)
    : queue_(std::move(queue)), x_queries_(std::move(x_queries)) {}

std::uint32_t LinuxDesktop::own_process_id() { return static_cast<std::uint32_t>(getpid()); }

std::optional<std::uint32_t> LinuxDesktop::foreground_process_id() {
  return x_queries_->with_display([](Display* display) -> std::optional<std::uint32_t> {
    // No display means no answer, which callers see as an unknown foreground process.
    if (display == nullptr) return std::nullopt;
    return x11::active_window_process(display);
  });
}

std::optional<std::string> LinuxDesktop::process_image_path(std::uint32_t pid) {
  return executable_of(pid);
}

Outcome LinuxDesktop::start_program(const std::string& program,
                                    const std::vector<std::string>& arguments) {
  return start_detached(program, arguments);
}

Result<std::optional<int>> LinuxDesktop::start_program_and_watch(
    const std::string& program, const std::vector<std::string>& arguments,
    std::chrono::milliseconds limit) {
  return start_and_watch(program, arguments, limit);
}

void LinuxDesktop::show_warning_box(const std::string& title, const std::string& text) {
  // The qualifier is needed because this method's own name hides the free function.
  gtk::show_warning_box(*queue_, title, text);
}

}  // namespace wordwhirl::platform::gtk
