#pragma once
// The page commands of the self-update. The check and the install run as
// tasks and answer their call themselves; one install runs at a time.

#include <memory>

#include "main/command_answer.h"
#include "platform/command_reply.h"
#include "platform/shell.h"
#include "update/update_tasks.h"

namespace wordwhirl {

// The installed version, "0.3.1" in this release.
inline constexpr const char* kApplicationVersion = "0.3.1";

CommandAnswer update_current_command();

// Bodies of the two tasks.
void update_check_command(const platform::AppHandle& app, platform::CommandReply reply);
void update_install_command(const platform::AppHandle& app, platform::CommandReply reply);

// The tasks' view of the application: this version, and the download's
// progress as `update-progress` events.
UpdatePorts update_ports(const platform::AppHandle& app);

// Claims the one install slot on the calling thread; false while an install
// runs. The install task gives it back when it ends.
bool claim_update_install(const platform::AppHandle& app);

// What a second install is answered while the first runs.
inline constexpr const char* kInstallAlreadyRunning =
    "An update is already being installed. Wait for it to finish.";

}  // namespace wordwhirl
