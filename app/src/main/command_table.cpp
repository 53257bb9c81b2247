/*
 * Connects each page command's name to a reader, and through it to the function that does the
 * work. A command goes through two stages: the reader checks the arguments and returns either an
 * argument error or a PreparedCommand, and the prepared body later runs and settles the reply.
 * Values are copied into the body's closure, so it does not depend on the CommandArgs it was read
 * from. The adapter templates give body functions of different shapes the one signature that the
 * table stores.
 */
#include "main/command_table.h"

#include <array>

#include "main/command_answer.h"
#include "main/commands_engine.h"
#include "main/commands_history.h"
#include "main/commands_probe.h"
#include "main/commands_settings.h"
#include "main/commands_update.h"
#include "main/commands_window.h"

namespace wordwhirl {
namespace {

using platform::AppHandle;
using platform::CommandReply;

// Settles the reply exactly once. The success value is already JSON text, so it is handed on
// without being encoded again.
void answer(CommandReply& reply, CommandAnswer result) {
  if (result) {
    reply.resolve_json(std::move(result).value());
  } else {
    reply.reject(result.error());
  }
}

// The body is only stored here. It runs when the prepared command is called with its reply, and
// the false flag keeps it on the user-interface thread, so it must not wait.
PreparedCommand on_ui(std::function<CommandAnswer()> body) {
  return {false, [body = std::move(body)](CommandReply& reply) { answer(reply, body()); }};
}

// Differs from on_ui only in the flag. Use it for bodies that may block, such as one that waits
// for a child process.
PreparedCommand as_task(std::function<CommandAnswer()> body) {
  return {true, [body = std::move(body)](CommandReply& reply) { answer(reply, body()); }};
}

// A command without arguments whose body needs only the handle.
template <CommandAnswer (*Body)(const AppHandle&)>
Result<PreparedCommand> app_only(const AppHandle& app, const CommandArgs&) {
  return on_ui([app] { return Body(app); });
}

// The same, run as a task: its body may wait.
template <CommandAnswer (*Body)(const AppHandle&)>
Result<PreparedCommand> app_task(const AppHandle& app, const CommandArgs&) {
  return as_task([app] { return Body(app); });
}

// For bodies that need neither handle nor arguments; the two unused parameters are there to fit
// CommandReader.
template <CommandAnswer (*Body)()>
Result<PreparedCommand> plain(const AppHandle&, const CommandArgs&) {
  return on_ui(Body);
}

// A command with one text argument.
template <CommandAnswer (*Body)(const AppHandle&, const std::string&)>
Result<PreparedCommand> with_text(const AppHandle& app, const CommandArgs& args, const char* key) {
  auto text = args.text(key);
  if (!text) return Error{text.error()};
  return on_ui([app, value = *text] { return Body(app, value); });
}

// Only the outer type is checked here. What the patch contains is judged in config_set_command, so
// a bad setting is a command error and not an argument error.
Result<PreparedCommand> read_config_set(const AppHandle& app, const CommandArgs& args) {
  auto patch = args.object("patch");
  if (!patch) return Error{patch.error()};
  return on_ui([app, value = *patch] { return config_set_command(app, value); });
}

Result<PreparedCommand> read_hotkey_capture(const AppHandle& app, const CommandArgs& args) {
  auto armed = args.flag("armed");
  if (!armed) return Error{armed.error()};
  return on_ui([app, value = *armed] { return hotkey_capture_command(app, value); });
}

Result<PreparedCommand> read_gpu_name(const AppHandle&, const CommandArgs&) {
  // The body waits for a child process for up to kGpuQueryLimit, which would freeze the window on
  // the user-interface thread.
  return as_task(gpu_name_command);
}

// Arguments are read in order and the first failure wins: with `caption` missing and `dark` of the
// wrong type, the page hears only about `caption`.
Result<PreparedCommand> read_window_frame_set(const AppHandle& app, const CommandArgs& args) {
  auto caption = args.text("caption");
  if (!caption) return Error{caption.error()};
  auto text = args.text("text");
  if (!text) return Error{text.error()};
  auto dark = args.flag("dark");
  if (!dark) return Error{dark.error()};
  return on_ui([app, caption = *caption, text = *text, dark = *dark] {
    return window_frame_set_command(app, caption, text, dark);
  });
}

Result<PreparedCommand> read_history_set_query(const AppHandle& app, const CommandArgs& args) {
  // with_text takes the key as an extra parameter and so does not fit the table itself; this
  // wrapper fixes the key.
  return with_text<history_set_query_command>(app, args, "query");
}

Result<PreparedCommand> read_history_copy(const AppHandle&, const CommandArgs& args) {
  auto text = args.text("text");
  if (!text) return Error{text.error()};
  return on_ui([value = *text] { return history_copy_command(value); });
}

Result<PreparedCommand> read_history_paste_again(const AppHandle& app, const CommandArgs& args) {
  return with_text<history_paste_again_command>(app, args, "text");
}

Result<PreparedCommand> read_set_method(const AppHandle& app, const CommandArgs& args) {
  // The id becomes an InsertMethod before the body exists, so an unknown id is refused as an
  // argument error and the stored method stays as it was.
  auto method = args.insert_method("method");
  if (!method) return Error{method.error()};
  return on_ui([app, value = *method] { return set_method_command(app, value); });
}

Result<PreparedCommand> read_probe_all(const AppHandle& app, const CommandArgs& args) {
  auto delay = args.whole_number("delaySecs");
  if (!delay) return Error{delay.error()};
  // The delay does not hold up the user-interface thread, because the body only starts a thread
  // that is given the delay.
  return on_ui([app, value = *delay] { return probe_all_command(app, value); });
}

Result<PreparedCommand> read_update_check(const AppHandle& app, const CommandArgs&) {
  // The body receives the reply itself instead of returning an answer, so update_check_command has
  // to settle it.
  return PreparedCommand{true, [app](CommandReply& reply) { update_check_command(app, reply); }};
}

// Unlike the other readers, this one has a side effect: preparing the command takes the claim. A
// call that finds it taken still prepares successfully, with a body that rejects with
// kInstallAlreadyRunning.
Result<PreparedCommand> read_update_install(const AppHandle& app, const CommandArgs&) {
  // Claimed here, on the delivering thread, so two quick calls cannot both
  // start an install.
  if (!claim_update_install(app))
    return on_ui([] { return CommandAnswer(fail(kInstallAlreadyRunning)); });
  return PreparedCommand{true, [app](CommandReply& reply) { update_install_command(app, reply); }};
}

// The size has to match the list. An extra entry fails to compile, while a missing one leaves a
// blank entry with an empty name and no reader.
const std::array<CommandEntry, 26> kCommands = {{
    {"config_get", plain<config_get_command>},
    {"config_set", read_config_set},
    {"config_file_open", app_task<config_file_open_command>},
    {"settings_state_get", app_only<settings_state_get_command>},
    {"hotkey_capture", read_hotkey_capture},
    {"gpu_name", read_gpu_name},
    {"engine_status", app_only<engine_status_command>},
    {"engine_retry", app_only<engine_retry_command>},
    {"window_frame_set", read_window_frame_set},
    {"startup_folder_open", app_task<startup_folder_open_command>},
    {"apps_labels", plain<apps_labels_command>},
    {"apps_foreground_exe", app_only<apps_foreground_exe_command>},
    {"enhance_modes_list", plain<enhance_modes_list_command>},
    {"history_state", app_only<history_state_command>},
    {"history_set_query", read_history_set_query},
    {"history_copy", read_history_copy},
    {"history_paste_again", read_history_paste_again},
    {"stats_state", plain<stats_state_command>},
    {"stats_import", app_only<stats_import_command>},
    {"set_method", read_set_method},
    {"probe_all", read_probe_all},
    {"probe_text", plain<probe_text_command>},
    {"read_back", plain<read_back_command>},
    {"update_check", read_update_check},
    {"update_current", plain<update_current_command>},
    {"update_install", read_update_install},
}};

}  // namespace

// The pointer leads into the constant table, so callers may keep it but do not own it. An unknown
// name gives null, which has to be checked before `read` is used.
const CommandEntry* find_command(std::string_view name) {
  for (const auto& entry : kCommands) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace wordwhirl
