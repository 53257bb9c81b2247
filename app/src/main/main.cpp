/*
 * Starts the program: it turns the command line into shell options, creates the desktop shell, and
 * runs the application with the context maker, shortcut handler, command dispatcher and setup
 * hook. The result of that run goes to `end_process`.
 */
#include "main/app_hooks.h"
#include "main/generated_context.h"
#include "main/passive_compute_threads.h"
#include "main/startup.h"
#include "platform/shell.h"

#include <cstdio>
#include <string_view>

namespace {

// `--automation` lets a WebDriver session drive the main window; only test
// builds have it.
wordwhirl::platform::DesktopShellOptions shell_options(int argc, char** argv) {
  wordwhirl::platform::DesktopShellOptions options;
  for (int i = 1; i < argc; ++i) {
    // Other arguments are passed over without a message.
    if (std::string_view(argv[i]) != "--automation") continue;
#ifdef WORDWHIRL_AUTOMATION
    options.automation = true;
#else
    // The refusal is a message alone; the program still starts, with `automation` left at its
    // default.
    std::fprintf(stderr, "[wordwhirl] --automation refused: this build has no automation\n");
#endif
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace wordwhirl;
  ensure_passive_compute_threads(argv);
  StartupParts parts{generated_context, shortcut_handler, dispatch_command, app_setup};
  end_process(run_application(platform::create_desktop_shell(shell_options(argc, argv)), parts));
}
