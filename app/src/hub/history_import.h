#pragma once
// Merging older history files into history.jsonl and counting their
// dictations once each: at first run until one import completes, and on
// request from the Stats page.

#include <filesystem>
#include <string_view>
#include <vector>

#include "config/json.h"
#include "main/services.h"

namespace wordwhirl {

// Where older builds kept their history; none ship with this build.
std::vector<std::filesystem::path> legacy_history_paths();

// The ";"-separated paths of a `BRINDLE_IMPORT` value, trimmed, empty parts
// dropped.
std::vector<std::filesystem::path> split_import_list(std::string_view value);

// `BRINDLE_IMPORT`'s paths, then the legacy paths.
std::vector<std::filesystem::path> import_sources();

// Whether row `a` sorts before row `b` in a merged history: by the whole
// seconds of a parseable `ts`, undated rows first.
bool history_ts_order(const Json& a, const Json& b);

}  // namespace wordwhirl
