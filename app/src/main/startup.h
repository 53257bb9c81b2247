#pragma once
// The process's start-up: assembles the application on a shell, in a fixed
// order, and runs the shell's event loop.

#include <cstddef>
#include <functional>
#include <string>

#include "platform/app_context.h"
#include "platform/result.h"
#include "platform/shell.h"
#include "platform/shortcut.h"

namespace wordwhirl {

// Builds the application context (manifest and embedded pages).
using ContextBuilder = std::function<Result<platform::AppContext>()>;
using ShortcutHandler =
    std::function<void(const platform::AppHandle& app, const platform::ShortcutEvent& event)>;

// What start-up installs: the application's own routines (main.cpp), or
// stand-ins in tests.
struct StartupParts {
  ContextBuilder build_context;
  ShortcutHandler shortcut_handler;
  platform::CommandHandler dispatch_command;
  platform::SetupRoutine app_setup;
};

// Exit code of a start-up that cannot go on (the context builder failed,
// a thread could not be started, the shell failed).
inline constexpr int kFatalExitCode = 101;

// Flushes the output streams and ends the process with `code` at once.
// Static objects are not destroyed: detached threads that are still running
// (the capture thread, a dictation worker, a cue) may still use them.
[[noreturn]] void end_process(int code);

// Writes `line` to the standard error stream, then end_process with
// kFatalExitCode.
[[noreturn]] void exit_fatally(const std::string& line);

// Stack of the thread that builds the application context.
inline constexpr std::size_t kContextBuilderStack = 8u << 20;

// What two copies of the program would share: the settings file's path.
std::string program_copy_key();

// Runs the application on `shell`: the claim of the one running copy (a
// later start asks the running copy to bring its main window to the front
// and returns 0 at once), the removal of the temporary files that killed
// saves left beside the settings, the capture thread, the application
// state, the shortcut handler, the pending-update slot, the updater, the
// dispatcher and setup routine, the context (built on a thread with an
// 8 MiB stack), then the shell's event loop. Returns 0 when the loop ends;
// a fatal failure ends the process with kFatalExitCode and one line on
// the standard error stream.
int run_application(const platform::AppHandle& shell, const StartupParts& parts);

}  // namespace wordwhirl
