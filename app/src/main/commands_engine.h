#pragma once
// The page commands about the speech engine: how far it has come, another
// load after a failure, and the name of the machine's graphics adapter.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "main/command_answer.h"
#include "platform/shell.h"

namespace wordwhirl {

// {hasEngine, error?, device?, model?, gpuCompiled, download?}; never an error.
CommandAnswer engine_status_command(const platform::AppHandle& app);

// Starts a load unless an engine is loaded or a load is under way.
CommandAnswer engine_retry_command(const platform::AppHandle& app);

// The graphics adapter's name as a JSON string, or null.
CommandAnswer gpu_name_command();

// The first display controller (PCI class 03xx) in `lspci -vmm -nn` output,
// as "vendor device" without the bracketed ids; none when there is none.
std::optional<std::string> first_display_controller(std::string_view lspci_output);

}  // namespace wordwhirl
