// The page-command dispatcher: picks the command by its exact name, reads
// its arguments before anything else, runs its body on this thread or as a
// task, and answers every call exactly once, also when the body fails
// inside or forgets to answer.

#include <exception>
#include <string>

#include "base/log_line.h"
#include "main/app_hooks.h"
#include "main/command_table.h"

namespace wordwhirl {
namespace {

void run_guarded(const std::string& name, const PreparedCommand& command,
                 platform::CommandReply& reply) {
  try {
    command.body(reply);
  } catch (const std::exception& error) {
    reply.reject("command " + name + " failed: " + error.what());
  } catch (...) {
    reply.reject("command " + name + " failed");
  }
  if (!reply.answered()) reply.reject("command " + name + " gave no answer");
}

}  // namespace

bool dispatch_command(const platform::AppHandle& app, platform::CommandCall call) {
  const CommandEntry* entry = find_command(call.name);
  if (!entry) return false;
  const CommandArgs args(call.name, call.arguments_json);
  Result<PreparedCommand> prepared = PreparedCommand{};
  try {
    prepared = entry->read(app, args);
  } catch (const std::exception& error) {
    prepared = fail("command " + call.name + " failed: " + error.what());
  }
  if (!prepared) {
    call.reply.reject(prepared.error());
    return true;
  }
  if (!prepared->runs_as_task) {
    run_guarded(call.name, *prepared, call.reply);
    return true;
  }
  app->spawn_task([name = call.name, command = std::move(prepared).value(),
                   reply = call.reply]() mutable { run_guarded(name, command, reply); });
  return true;
}

}  // namespace wordwhirl
