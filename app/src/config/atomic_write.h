#pragma once
// Replacing a file whole: the bytes go to a temporary file beside the target,
// reach the disk, and are renamed over the target.

#include <filesystem>
#include <string_view>

#include "platform/result.h"

namespace wordwhirl {

// The start of the temporary file's name for `target`: its extension
// replaced by "json.tmp" (config.json -> config.json.tmp, history.jsonl ->
// history.json.tmp, a name without extension gets ".json.tmp"). Each write
// adds a unique ending ("config.json.tmp.k3Xq9a"), so that two writers, in
// this process or another, never share a temporary file.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

// Writes `bytes` to a new temporary file beside `target`, flushes it to disk
// and renames it over `target`. Writers of the same target in this process
// take turns. On failure the temporary file is removed, the target is left
// as it was, and the error is "could not save {target}: {system error}".
// The writer holds an exclusive lock (flock) on its temporary file until it
// is renamed or removed, so that a temporary file nobody holds is known to
// be left over by a writer that was killed.
Outcome write_json_atomic(const std::filesystem::path& target, std::string_view bytes);

// Removes the temporary files of `target` ("config.json.tmp.k3Xq9a") that
// no live writer holds; returns how many went. Nothing else in the folder
// is touched.
std::size_t remove_stale_temp_files(const std::filesystem::path& target);

}  // namespace wordwhirl
