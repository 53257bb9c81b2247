#include "main/app_hooks.h"
#include "main/generated_context.h"
#include "main/startup.h"
#include "platform/shell.h"

int main() {
  using namespace wordwhirl;
  StartupParts parts{generated_context, shortcut_handler, dispatch_command, app_setup};
  end_process(run_application(platform::create_desktop_shell(), parts));
}
