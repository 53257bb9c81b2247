#pragma once
// Merging older history files into history.jsonl and counting their
// dictations once each: at first run until one import completes, and on
// request from the Stats page.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "config/json.h"
#include "platform/result.h"

namespace wordwhirl {

struct ImportReport {
  std::uint64_t files = 0;
  std::uint64_t found = 0;
  std::uint64_t imported = 0;
  std::uint64_t duplicates = 0;
};

// Merges the older history files of `import_sources()` into history.jsonl
// and counts their new dictations in the statistics.
Result<ImportReport> import_history();

// Runs once at start-up on a thread of its own: the import, until one has
// completed on this computer.
void stats_first_run_import();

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
