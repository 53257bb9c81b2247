#pragma once
// The 26 page commands: for each, how its arguments are read and which body
// then runs, on the user-interface thread or as a task.

#include <functional>
#include <string_view>

#include "main/command_args.h"
#include "platform/command_reply.h"
#include "platform/result.h"
#include "platform/shell.h"

namespace wordwhirl {

// A command whose arguments have been read: its body answers `reply`.
struct PreparedCommand {
  bool runs_as_task = false;
  std::function<void(platform::CommandReply& reply)> body;
};

// Reads the command's arguments; the error is the argument error.
using CommandReader =
    std::function<Result<PreparedCommand>(const platform::AppHandle& app, const CommandArgs& args)>;

struct CommandEntry {
  std::string_view name;
  CommandReader read;
};

// The entry with exactly this name (byte for byte), or null.
const CommandEntry* find_command(std::string_view name);

}  // namespace wordwhirl
