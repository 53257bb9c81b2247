#pragma once
// The page commands that read and change the settings and the hotkey.

#include "config/json.h"
#include "main/command_answer.h"
#include "platform/shell.h"

namespace wordwhirl {

// {path, exists, config, defaults}, or the settings-load message.
CommandAnswer config_get_command();

// Checks, registers a new hotkey, saves, announces `config-changed` and
// answers the merged settings. A refused or unsaved patch leaves the
// hotkey as it was.
CommandAnswer config_set_command(const platform::AppHandle& app, const Json& patch);

CommandAnswer config_file_open_command(const platform::AppHandle& app);

// {modelChoices, micName, hasEngine, configPath}, or the settings-load message.
CommandAnswer settings_state_get_command(const platform::AppHandle& app);

// Armed: the hotkey is let go while a page listens for a new key;
// disarmed: it is registered again.
CommandAnswer hotkey_capture_command(const platform::AppHandle& app, bool armed);

}  // namespace wordwhirl
