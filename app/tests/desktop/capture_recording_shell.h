/*
 * Answers the shell interface with fixed results and no window or event loop behind it. Events
 * take the one live path: emit appends them to a list and events_named copies the matches out,
 * both under one mutex, so a test can read while other threads send. The list only grows, so a
 * shell used twice still holds the earlier events.
 */
#pragma once
// An application handle for tests of the capture and insertion services on
// the real desktop: it records the events sent through it and nothing else.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace desktop_test {

struct SentEvent {
  std::optional<std::string> window;
  std::string name;
  std::string payload;
};

class RecordingShell final : public wordwhirl::platform::Shell {
 public:
  wordwhirl::platform::GlobalShortcut& shortcut() override { return shortcut_; }
  wordwhirl::platform::Desktop& desktop() override { return desktop_; }
  void set_command_handler(wordwhirl::platform::CommandHandler) override {}
  void set_setup(wordwhirl::platform::SetupRoutine) override {}
  wordwhirl::Outcome run(wordwhirl::platform::AppContext) override { return wordwhirl::success(); }
  // Callers get a null pointer for every label and must check it before use.
  std::shared_ptr<wordwhirl::platform::Window> window(std::string_view) override { return nullptr; }
  // Runs on the caller's thread and ends before this returns, so a task that waits for its caller
  // would hang.
  void spawn_task(std::function<void()> task) override { task(); }
  void restart() override {}

  wordwhirl::Outcome emit(const wordwhirl::platform::EventTarget& target, std::string_view event,
                          std::string_view payload) override {
    std::lock_guard lock(mutex_);
    // Copies the views into owned strings, since their buffers may not outlive the call.
    events_.push_back({target.window_label, std::string(event), std::string(payload)});
    return wordwhirl::success();
  }

  // Keeps the order of sending: after a, b, a, asking for a gives two entries; an unknown name
  // gives an empty vector.
  std::vector<SentEvent> events_named(const std::string& name) const {
    std::lock_guard lock(mutex_);
    std::vector<SentEvent> named;
    for (const auto& event : events_) {
      if (event.name == name) named.push_back(event);
    }
    return named;
  }

 private:
  struct NoShortcut final : wordwhirl::platform::GlobalShortcut {
    void set_handler(Handler) override {}
    // Reports success although the handler was dropped, so no key press ever follows.
    wordwhirl::Outcome register_key(wordwhirl::platform::FunctionKey) override {
      return wordwhirl::success();
    }
    wordwhirl::Outcome unregister_key(wordwhirl::platform::FunctionKey) override {
      return wordwhirl::success();
    }
  };
  struct NoDesktop final : wordwhirl::platform::Desktop {
    std::uint32_t own_process_id() override { return 0; }
    std::optional<std::uint32_t> foreground_process_id() override { return std::nullopt; }
    std::optional<std::string> process_image_path(std::uint32_t) override { return std::nullopt; }
    wordwhirl::Outcome start_program(const std::string&, const std::vector<std::string>&) override {
      // An error rather than a false success, so code that launches programs takes its failure
      // path.
      return wordwhirl::fail("not in tests");
    }
    wordwhirl::Result<std::optional<int>> start_program_and_watch(
        const std::string&, const std::vector<std::string>&, std::chrono::milliseconds) override {
      return wordwhirl::fail("not in tests");
    }
    void show_warning_box(const std::string&, const std::string&) override {}
  };

  NoShortcut shortcut_;
  NoDesktop desktop_;
  mutable std::mutex mutex_;
  std::vector<SentEvent> events_;
};

}  // namespace desktop_test
