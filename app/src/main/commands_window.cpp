/*
 * Serves the page commands that touch the desktop and answers each as JSON, null or an error
 * message. Input and environment are checked before anything is changed: both colours are parsed
 * before the window is looked up, and a folder is settled before it is created. The two list
 * commands build their answers from constants and read no state.
 */
#include "main/commands_window.h"

#include <cstdlib>
#include <system_error>

#include "main/desktop_utils.h"
#include "main/pilot.h"

namespace wordwhirl {
namespace {

// An absolute path from the environment variable, if it holds one.
std::optional<std::filesystem::path> absolute_from_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  std::filesystem::path path(value);
  // A relative path is treated like an unset variable, so the result never depends on the current
  // directory; a relative XDG_CONFIG_HOME falls through to HOME.
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

CommandAnswer window_frame_set_command(const platform::AppHandle& app, const std::string& caption,
                                       const std::string& text, bool dark) {
  const auto caption_colour = parse_hex_colour(caption);
  if (!caption_colour) return fail("caption is not #RRGGBB");
  const auto text_colour = parse_hex_colour(text);
  if (!text_colour) return fail("text is not #RRGGBB");
  auto main_window = app->window("main");
  if (!main_window) return fail("no main window");
  platform::FrameStyle style{dark, *caption_colour, *caption_colour, *text_colour};
  if (auto painted = main_window->set_frame_style(style); !painted) return Error{painted.error()};
  return answer_null();
}

std::optional<std::filesystem::path> autostart_folder() {
  if (auto config = absolute_from_env("XDG_CONFIG_HOME")) return *config / "autostart";
  if (auto home = absolute_from_env("HOME")) return *home / ".config" / "autostart";
  return std::nullopt;
}

CommandAnswer startup_folder_open_command(const platform::AppHandle& app) {
  auto folder = autostart_folder();
  if (!folder) return fail("could not open the autostart folder: HOME is not set");
  std::error_code error;
  // The error_code overload reports a failure instead of throwing, and a folder that already
  // exists is no error.
  std::filesystem::create_directories(*folder, error);
  if (error) return fail("could not open " + folder->string() + ": " + error.message());
  if (auto opened = open_in_explorer(app->desktop(), folder->string()); !opened) {
    return Error{opened.error()};
  }
  return answer_null();
}

CommandAnswer apps_foreground_exe_command(const platform::AppHandle& app) {
  auto& desktop = app->desktop();
  std::optional<std::string> exe = foreground_exe(desktop, desktop.own_process_id());
  if (!exe) {
    // Reached when nothing is in front or the application itself is. The remembered name may be
    // none as well, or its lock may fail; the page then gets null.
    if (auto pilot = pilot_of(app)) {
      if (auto last = pilot->last_foreground_exe.lock()) exe = **last;
    }
  }
  Json answer = Json::object();
  answer["exe"] = exe ? Json(*exe) : Json(nullptr);
  return answer_json(answer);
}

CommandAnswer apps_labels_command() {
  // Keys must be lower case and match the whole file name, since foreground_exe lowers the name
  // and strips no extension: "Code" is looked up as "code".
  Json labels = Json::object();
  labels["code.exe"] = "VS Code";
  labels["slack.exe"] = "Slack";
  labels["obsidian.exe"] = "Obsidian";
  // The same programs under the names `foreground_exe` finds on this desktop.
  labels["code"] = "VS Code";
  labels["slack"] = "Slack";
  labels["obsidian"] = "Obsidian";
  return answer_json(labels);
}

CommandAnswer enhance_modes_list_command() {
  struct Mode {
    const char* id;
    const char* label;
    const char* blurb;
  };
  static constexpr Mode kModes[] = {
      {"off", "Off", "Leave the words as dictated. Nothing is rewritten."},
      {"clean", "Clean up", "Light cleanup of punctuation, fillers, and false starts."},
      {"email", "Email", "Shape the dictation into a professional email body."},
      {"prompt", "AI prompt", "Turn the dictation into an instruction for a coding agent."},
  };
  Json modes = Json::array();
  // The array hands the modes to the page in table order, so moving a row in kModes moves it in
  // the answer.
  for (const auto& mode : kModes) {
    Json entry = Json::object();
    entry["modeId"] = mode.id;
    entry["label"] = mode.label;
    entry["blurb"] = mode.blurb;
    modes.push_back(std::move(entry));
  }
  return answer_json(modes);
}

}  // namespace wordwhirl
