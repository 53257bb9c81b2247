#pragma once
// The asynchronous bodies of `update_check` and `update_install`, run as
// tasks of the shell: each answers the page's call itself. A check keeps the
// release it found in the pending-update slot; an install takes it from
// there.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/guarded.h"
#include "platform/command_reply.h"
#include "platform/shell.h"
#include "update/update_info.h"

namespace wordwhirl {

// The pending-update slot: no update, or the one the last check found.
struct Pending {
  Guarded<std::optional<UpdateInfo>> update;
};

// What the tasks take from the application.
struct UpdatePorts {
  // The installed version ("0.3.1").
  std::string current_version;
  // The package's bytes received so far and its size when known, after each
  // piece of the download.
  std::function<void(std::uint64_t got, std::optional<std::uint64_t> total)> progress;
};

// Answers the check with {current, available} (null or {version, notes}),
// or rejects with the plain sentence. WORDWHIRL_UPDATE_URL, when set,
// replaces the configured endpoints.
void update_check_task(platform::AppHandle app, std::shared_ptr<Pending> pending, UpdatePorts ports,
                       platform::CommandReply reply);

// Downloads, verifies and installs the pending update, then restarts the
// program (the call stays unanswered); rejects with the plain sentence.
void update_install_task(platform::AppHandle app, std::shared_ptr<Pending> pending,
                         UpdatePorts ports, platform::CommandReply reply);

}  // namespace wordwhirl
