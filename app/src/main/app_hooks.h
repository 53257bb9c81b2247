#pragma once
// The three routines start-up installs in the shell: the setup routine, the
// global-shortcut handler and the page-command dispatcher.

#include "platform/command_reply.h"
#include "platform/shell.h"
#include "platform/shortcut.h"

namespace wordwhirl {

// Runs once on the event-loop thread when the windows exist.
void app_setup(const platform::AppHandle& app);

// Called for every press and release of the registered hotkey.
void shortcut_handler(const platform::AppHandle& app, const platform::ShortcutEvent& event);

// Answers a page command; false when the name is not one of the commands.
bool dispatch_command(const platform::AppHandle& app, platform::CommandCall call);

}  // namespace wordwhirl
