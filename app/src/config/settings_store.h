#pragma once
// The settings file config.json: the built-in defaults overlaid with what
// the file holds. Nothing is cached; every read goes to the file.

#include <filesystem>
#include <optional>
#include <string>

#include "config/json.h"
#include "platform/result.h"
#include "platform/shortcut.h"

namespace wordwhirl {

// The 25 settings with their defaults, in their fixed order, built anew.
Json config_defaults();

// `BRINDLE_CONFIG` when it is set and valid UTF-8; else config.json beside
// the executable; else the relative path config.json.
std::filesystem::path config_path();

// The object the file holds; an empty object when the file is missing.
// Errors: "could not read {}: {}", "{} is not valid JSON: {}",
// "{} is not a JSON object".
Result<Json> config_load(const std::filesystem::path& path);

// The defaults with every entry of `file_object` put over them, in file
// order; keys the defaults lack are appended after them.
Json config_merge(const Json& file_object);

// The merged settings of the current file, or the defaults when it cannot
// be loaded. Never fails.
Json config_read();

// F1 to F24 from a hotkey text: trimmed of white space, any letter case.
std::optional<platform::FunctionKey> parse_hotkey(std::string_view text);

// The hotkey rule a patch's `hotkey` must pass before anything else:
// "hotkey must be one of F1 to F24, not {}". Passes a patch without it.
Outcome config_check_hotkey(const Json& patch);

// Checks every entry of `patch` against the defaults and the allowed
// values, in patch order; the first failure is the error.
Outcome config_validate_patch(const Json& patch);

// Puts the entries of a validated patch that differ from the file's into the
// file object and, when any did, rewrites the file. Returns the merged
// settings afterwards, also when nothing had to be written.
Result<Json> config_apply_patch(const std::filesystem::path& path, const Json& patch);

}  // namespace wordwhirl
