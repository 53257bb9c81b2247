#pragma once
// history.jsonl beside the settings file: one JSON object per dictation,
// oldest first. Writers append one record at a time and trim the file back
// to `history_max` lines once it holds 50 more; readers skip every line
// that is blank, not JSON (including bytes that are not UTF-8) or not an
// object. Every write of the history or the statistics happens under
// `history_lock` and, for other processes (a second copy of the program),
// under a `HistoryFileLock`.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "config/json.h"
#include "platform/result.h"

namespace wordwhirl {

// Guards every writer of history.jsonl and stats.json for the whole process.
Guarded<char>& history_lock();

// An advisory lock (flock) on history.lock beside the history file, which
// every process holds while it writes the history or the statistics. Taken
// after `history_lock`, which keeps this process's own writers in turn;
// waits for another process's writer. Where the lock file cannot be opened
// the writes go ahead without it.
class HistoryFileLock {
 public:
  explicit HistoryFileLock(const std::filesystem::path& history_file);
  ~HistoryFileLock();
  HistoryFileLock(const HistoryFileLock&) = delete;
  HistoryFileLock& operator=(const HistoryFileLock&) = delete;

 private:
  int fd_ = -1;
};

// The settings file's folder joined with "history.jsonl".
std::filesystem::path history_path(const std::filesystem::path& settings_path);
// `history_path` of the current settings file.
std::filesystem::path current_history_path();

// `history_max` of a settings object; anything but a non-negative integer
// gives 200.
std::uint64_t history_max_of(const Json& settings);
// `history_max` of the current settings file; none while the file cannot be
// loaded, so that no history is cut to a limit the user may not have set.
std::optional<std::uint64_t> current_history_max();

struct HistoryEntry {
  std::string ts;
  std::string text;
  std::uint64_t ms = 0;
};

// {"ts":..,"mode":"dictate","text":..,"ms":..} in compact form.
std::string history_entry_line(const HistoryEntry& entry);

// Appends the entry as one write (after a line end when the file lacks its
// last one), then trims, unless there is no `history_max`. Errors:
// "history open: {}", "history write: {}", "history read: {}",
// "history trim: {}".
Outcome append_history_entry(const std::filesystem::path& path, const HistoryEntry& entry,
                             std::optional<std::uint64_t> history_max);

// The file's lines split at LF with a final CR dropped, the blank ones left
// out, each otherwise unchanged; works on raw bytes.
std::vector<std::string_view> history_kept_lines(std::string_view bytes);

// The objects of the readable lines, in file order; a missing or unreadable
// file gives none.
std::vector<Json> read_history_rows(const std::filesystem::path& path);
// The same, from the newest line back, at most `limit` objects.
std::vector<Json> read_newest_history_rows(std::string_view bytes, std::size_t limit);

// The object of one line, or none for a blank, invalid or non-object line.
std::optional<Json> history_line_object(std::string_view line);

// `ts` and `text` of a row: each the key's string, or empty.
struct HistoryRowFields {
  std::string ts;
  std::string text;
};
HistoryRowFields history_row_fields(const Json& row);

// The whole file as bytes, or the system's reason.
Result<std::string> read_file_bytes(const std::filesystem::path& path);

}  // namespace wordwhirl
