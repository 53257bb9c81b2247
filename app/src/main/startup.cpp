/*
 * Brings the process from a bare shell to its running event loop. run_application first claims the
 * right to be the one copy, then fills the shell with state and handlers, and only then builds the
 * context and hands it over. What must outlive these steps, such as the claim and Pilot, is stored
 * in the shell's managed state. Failures that end the start go through fatal, which exits without
 * unwinding.
 */
#include "main/startup.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/log_line.h"
#include "capture/capture_thread.h"
#include "config/atomic_write.h"
#include "config/settings_store.h"
#include "hub/history_file.h"
#include "hub/stats_totals.h"
#include "main/hud_bar.h"
#include "main/pilot.h"
#include "platform/single_copy.h"
#include "update/update_tasks.h"
#include "update/updater_setup.h"

namespace wordwhirl {
namespace {

[[noreturn]] void fatal(const std::string& message) { exit_fatally("wordwhirl: " + message); }

// Linux takes at most 15 characters here and refuses a longer name; "brindle-capture" has exactly
// 15.
void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

Sender<CaptureCommand> start_capture_thread() {
  auto [sender, receiver] = make_channel<CaptureCommand>();
  try {
    std::thread([commands = std::move(receiver)]() mutable {
      name_this_thread("brindle-capture");
      capture_thread(std::move(commands), capture_bar_ports());
    }).detach();
  } catch (const std::exception& error) {
    fatal(std::string("spawn capture thread: ") + error.what());
  }
  // A structured binding is not moved implicitly on return, so the move is spelled out.
  return std::move(sender);
}

// False when another copy runs: it has been asked to bring its main window
// to the front. The first copy keeps its claim in the managed state.
bool claim_the_only_copy(const platform::AppHandle& shell) {
  std::weak_ptr<platform::Shell> weak_shell = shell;
  // The callback holds the shell weakly: the claim ends up in the shell's own state, where a
  // strong handle could keep the shell alive for good.
  platform::CopyClaim claim = platform::claim_single_copy(program_copy_key(), [weak_shell] {
    auto app = weak_shell.lock();
    auto main_window = app ? app->window("main") : nullptr;
    if (main_window) (void)main_window->bring_to_front();
  });
  if (claim.role == platform::CopyClaim::Role::Later) {
    write_stderr_line(
        claim.problem.empty()
            ? "[wordwhirl] Wordwhirl is already running: its window comes to the front"
            : "[wordwhirl] Wordwhirl is already running, but it could not be asked to "
              "show its window (" +
                  claim.problem + ")");
    return false;
  }
  if (!claim.problem.empty()) {
    write_stderr_line("[wordwhirl] " + claim.problem + "; a second start will not find this one");
  }
  shell->state().manage(std::make_shared<platform::CopyClaim>(std::move(claim)));
  return true;
}

// A writer killed in the middle of a save leaves its temporary file beside
// the settings, the history or the statistics; nothing else would remove it.
void remove_unfinished_saves() {
  const std::filesystem::path settings = config_path();
  const std::filesystem::path history = history_path(settings);
  for (const auto& target : {settings, history, stats_file_path(history)}) {
    if (const std::size_t removed = remove_stale_temp_files(target); removed > 0) {
      write_stderr_line("[wordwhirl] removed " + std::to_string(removed) +
                        " unfinished save(s) of " + target.string());
    }
  }
}

// Lives on build_context's stack; the new thread may use it because build_context joins that
// thread before returning.
struct ContextJob {
  const ContextBuilder* build;
  std::optional<Result<platform::AppContext>> result;
};

// An exception leaving a thread's start routine would terminate the process, so it becomes a
// failed result for build_context to report.
void* build_context_on_thread(void* argument) {
  auto* job = static_cast<ContextJob*>(argument);
  try {
    job->result.emplace((*job->build)());
  } catch (const std::exception& error) {
    job->result.emplace(fail(error.what()));
  } catch (...) {
    job->result.emplace(fail("unknown failure"));
  }
  return nullptr;
}

// Builds the context on a thread with an 8 MiB stack and waits for it.
platform::AppContext build_context(const ContextBuilder& build) {
  ContextJob job{&build, std::nullopt};
  // std::thread cannot set a stack size, hence the pthread calls; 8u << 20 is 8,388,608 bytes.
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextBuilderStack);
  pthread_t thread;
  int error = pthread_create(&thread, &attributes, build_context_on_thread, &job);
  pthread_attr_destroy(&attributes);
  if (error != 0) fatal(std::string("spawn context builder thread: ") + std::strerror(error));
  pthread_join(thread, nullptr);
  if (!job.result || !*job.result) {
    fatal("the generated context failed during its creation: " +
          (job.result ? job.result->error() : std::string("no result")));
  }
  return std::move(*job.result).value();
}

}  // namespace

void end_process(int code) {
  // _Exit need not flush stdio buffers, so pending output is written first.
  std::fflush(nullptr);
  std::_Exit(code);
}

void exit_fatally(const std::string& line) {
  write_stderr_line(line);
  end_process(kFatalExitCode);
}

// Resolves the path so that different spellings of one file, such as one through a symbolic link,
// give the same key. weakly_canonical accepts a file that does not exist yet; if it fails, the
// fallback only tidies the text, turning /a/b/../c into /a/c.
std::string program_copy_key() {
  std::error_code error;
  const std::filesystem::path settings = std::filesystem::absolute(config_path(), error);
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(settings, error);
  return (error ? settings.lexically_normal() : resolved).string();
}

int run_application(const platform::AppHandle& shell, const StartupParts& parts) {
  if (!claim_the_only_copy(shell)) return 0;
  // Follows the claim so that a later start does not touch files the running copy may be writing.
  remove_unfinished_saves();
  auto capture = start_capture_thread();
  shell->state().manage(std::make_shared<Pilot>(std::move(capture)));
  std::weak_ptr<platform::Shell> weak_shell = shell;
  // The shell owns this handler, so it too holds the shell weakly; an event arriving after the
  // shell is gone is dropped.
  shell->shortcut().set_handler(
      [weak_shell, handler = parts.shortcut_handler](const platform::ShortcutEvent& event) {
        if (auto app = weak_shell.lock()) handler(app, event);
      });
  shell->state().manage(std::make_shared<Pending>());
  shell->set_command_handler(parts.dispatch_command);
  shell->set_setup(parts.app_setup);
  platform::AppContext context = build_context(parts.build_context);
  // Needs the context, so it must come before run takes it.
  register_updater(*shell, context);
  auto ran = shell->run(std::move(context));
  if (!ran) fatal("the shell failed: " + ran.error());
  return 0;
}

}  // namespace wordwhirl
