#pragma once
// The page commands that reach the desktop: the main window's title-bar
// colours, the autostart folder, the program in front, and two fixed lists.

#include <filesystem>
#include <optional>
#include <string>

#include "main/command_answer.h"
#include "platform/shell.h"

namespace wordwhirl {

// Paints the main window's title bar: the caption colour for bar and
// border, the text colour for the title, dark or light.
CommandAnswer window_frame_set_command(const platform::AppHandle& app, const std::string& caption,
                                       const std::string& text, bool dark);

// Opens the folder whose desktop entries start with the session, creating
// it when missing.
CommandAnswer startup_folder_open_command(const platform::AppHandle& app);

// {exe}: the program in front, else the one in front at the last recording.
CommandAnswer apps_foreground_exe_command(const platform::AppHandle& app);

CommandAnswer apps_labels_command();
CommandAnswer enhance_modes_list_command();

// $XDG_CONFIG_HOME/autostart, or ~/.config/autostart; none without a home.
std::optional<std::filesystem::path> autostart_folder();

}  // namespace wordwhirl
