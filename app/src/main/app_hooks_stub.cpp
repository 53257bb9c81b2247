// Stand-ins for the setup routine, the hotkey handling and the command
// dispatcher until they land: the application starts, shows its windows and
// answers no command.

#include "main/app_hooks.h"

namespace wordwhirl {

void app_setup(const platform::AppHandle&) {}

void shortcut_handler(const platform::AppHandle&, const platform::ShortcutEvent&) {}

bool dispatch_command(const platform::AppHandle&, platform::CommandCall) { return false; }

}  // namespace wordwhirl
