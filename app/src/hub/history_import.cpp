/*
 * Merges rows from other history files into the current one and adds their dictations to the
 * totals, counting repeats as duplicates. import_history picks the sources, takes the in-process
 * lock and then the file lock, and calls import_locked, which loads the totals and current lines,
 * folds in the sources, sorts, cuts to the limit and saves. The history is written before the
 * totals, and the imported flag is saved with the totals at the very end. A run that fails earlier
 * therefore leaves the flag as it was, and stats_first_run_import tries again at the next start.
 */
#include "hub/history_import.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>

#include "base/log_line.h"
#include "base/utf8.h"
#include "config/atomic_write.h"
#include "config/settings_store.h"
#include "hub/history_file.h"
#include "hub/history_time.h"
#include "hub/stats_totals.h"

namespace wordwhirl {
namespace {

// Resolves symbolic links and relative parts; none when the path does not exist or cannot be
// resolved.
std::optional<std::filesystem::path> canonical_or_none(const std::filesystem::path& path) {
  std::error_code error;
  auto canonical = std::filesystem::canonical(path, error);
  if (error) return std::nullopt;
  return canonical;
}

// Compares resolved paths, so a file listed twice, or reached through a link, is read once, and
// the current history is not imported into itself.
std::vector<std::filesystem::path> select_sources(const std::filesystem::path& history) {
  // None while there is no history file yet; the comparison with it is then skipped.
  const auto own = canonical_or_none(history);
  std::set<std::filesystem::path> seen;
  std::vector<std::filesystem::path> selected;
  for (const auto& path : import_sources()) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) continue;
    const auto canonical = canonical_or_none(path).value_or(path);
    if (own && canonical == *own) continue;
    if (!seen.insert(canonical).second) continue;
    selected.push_back(path);
  }
  return selected;
}

// One line of the merged history: a row, or a line of the current history
// that holds no row (not JSON, not an object, not UTF-8), kept as it was.
struct MergedLine {
  std::optional<Json> row;
  std::string kept_as_is;
};

std::string merged_text(const std::vector<MergedLine>& lines) {
  std::string text;
  for (const auto& line : lines) {
    // Rows are written anew in compact form, while lines without a row go back byte for byte.
    text += line.row ? json_compact(*line.row) : line.kept_as_is;
    text += '\n';
  }
  return text;
}

std::optional<std::int64_t> row_seconds(const Json& row) {
  auto ts = row.find("ts");
  if (ts == row.end() || !ts->is_string()) return std::nullopt;
  auto instant = parse_history_ts(ts->get_ref<const std::string&>());
  if (!instant) return std::nullopt;
  return instant->unix_seconds;
}

// A line without a row has no time: it sorts with the undated rows.
bool merged_line_order(const MergedLine& a, const MergedLine& b) {
  // Undated lines are equal to each other and come before every dated one. Both cases without a
  // row must follow that rule, or the sort would get a contradictory order.
  if (!b.row) return false;
  if (!a.row) return row_seconds(*b.row).has_value();
  return history_ts_order(*a.row, *b.row);
}

// The current history's lines; a file that exists but cannot be read is an
// error, since the merge would otherwise replace it.
Result<std::vector<MergedLine>> current_history_lines(const std::filesystem::path& history) {
  std::vector<MergedLine> lines;
  std::error_code error;
  // No history yet is an empty start, not an error.
  if (!std::filesystem::exists(history, error)) return lines;
  auto bytes = read_file_bytes(history);
  if (!bytes) return fail("could not read " + history.string() + ": " + bytes.error());
  for (auto line : history_kept_lines(*bytes)) {
    if (auto row = history_line_object(line)) {
      lines.push_back({std::move(*row), {}});
    } else {
      lines.push_back({std::nullopt, std::string(line)});
    }
  }
  return lines;
}

// The caller must hold both locks, since the two files are read here and replaced later from what
// was read. Both are loaded before anything is written, so a failed load changes neither.
Result<ImportReport> import_locked(const std::filesystem::path& history,
                                   std::optional<std::uint64_t> history_max,
                                   const std::vector<std::filesystem::path>& sources) {
  const auto stats_path = stats_file_path(history);
  auto totals = load_totals(stats_path);
  if (!totals) return fail(totals.error());

  auto current = current_history_lines(history);
  if (!current) return fail(current.error());
  std::vector<MergedLine> merged = std::move(*current);
  std::set<std::string> known;
  // Current rows are offered to the totals first, outside the report, so that a source row equal
  // to one of them comes out as a duplicate. `known` separately records what the history file
  // holds.
  for (const auto& line : merged) {
    if (!line.row) continue;
    const auto fields = history_row_fields(*line.row);
    (void)count_dictation(*totals, fields.ts, fields.text, std::nullopt);
    known.insert(dedup_key(fields.ts, fields.text));
  }

  ImportReport report;
  report.files = sources.size();
  const std::size_t current_lines = merged.size();
  for (const auto& source : sources) {
    for (auto& row : read_history_rows(source)) {
      const auto fields = history_row_fields(row);
      // Rows without visible text are left out of every count, which keeps found equal to imported
      // plus duplicates.
      if (trim_unicode_space(fields.text).empty()) continue;
      ++report.found;
      if (count_dictation(*totals, fields.ts, fields.text, std::nullopt)) {
        ++report.imported;
      } else {
        ++report.duplicates;
      }
      // Asked apart from the count above: the totals can already include a dictation that the
      // history no longer holds. Such a row is reported as a duplicate and still added to the
      // history.
      if (known.insert(dedup_key(fields.ts, fields.text)).second)
        merged.push_back({std::move(row), {}});
    }
  }

  // When the sources bring no new row, the history file is not rewritten, sorted or cut.
  if (merged.size() > current_lines) {
    // Stable, so rows of the same second keep their order, with the current history's ahead of the
    // imported ones.
    std::stable_sort(merged.begin(), merged.end(), merged_line_order);
    // Without readable settings nothing is cut: the limit is unknown.
    const std::size_t keep =
        history_max ? static_cast<std::size_t>(std::min<std::uint64_t>(merged.size(), *history_max))
                    : merged.size();
    // Cuts from the front: 260 lines with a limit of 200 lose the first 60, undated lines before
    // the oldest dated ones.
    const std::vector<MergedLine> kept(merged.end() - static_cast<std::ptrdiff_t>(keep),
                                       merged.end());
    if (auto saved = write_json_atomic(history, merged_text(kept)); !saved)
      return fail(saved.error());
  }

  // Also set when there were no sources, so a first run with nothing to import is not repeated.
  totals->imported = true;
  if (auto saved = save_totals(stats_path, *totals); !saved) return fail(saved.error());
  write_stderr_line("[stats] import: " + std::to_string(report.files) + " files, " +
                    std::to_string(report.found) + " rows found, " +
                    std::to_string(report.imported) + " imported, " +
                    std::to_string(report.duplicates) + " duplicates");
  return report;
}

}  // namespace

std::vector<std::filesystem::path> legacy_history_paths() { return {}; }

std::vector<std::filesystem::path> split_import_list(std::string_view value) {
  std::vector<std::filesystem::path> paths;
  while (true) {
    // " a ; ;b" gives "a" and "b"; the part after the last separator is handled before the loop
    // ends.
    const std::size_t end = value.find(';');
    const std::string part = trim_unicode_space(value.substr(0, end));
    if (!part.empty()) paths.emplace_back(part);
    if (end == std::string_view::npos) break;
    value.remove_prefix(end + 1);
  }
  return paths;
}

std::vector<std::filesystem::path> import_sources() {
  std::vector<std::filesystem::path> sources;
  if (const char* value = std::getenv("BRINDLE_IMPORT"); value && utf8_valid(value)) {
    sources = split_import_list(value);
  }
  for (auto& path : legacy_history_paths()) sources.push_back(std::move(path));
  return sources;
}

// Compares instants, not text: 10:00:00+02:00 sorts before 09:00:00Z of the same day, being 08:00
// UTC. Equal seconds give false both ways.
bool history_ts_order(const Json& a, const Json& b) {
  const auto b_seconds = row_seconds(b);
  if (!b_seconds) return false;
  const auto a_seconds = row_seconds(a);
  return !a_seconds || *a_seconds < *b_seconds;
}

Result<ImportReport> import_history() {
  const auto history = current_history_path();
  const std::optional<std::uint64_t> history_max = current_history_max();
  const auto sources = select_sources(history);
  auto lock = history_lock().lock();
  if (!lock) return fail(lock.error());
  // Held until the return, and released before the in-process lock because it was made later.
  const HistoryFileLock other_processes(history);
  return import_locked(history, history_max, sources);
}

void stats_first_run_import() {
  auto totals = load_totals(stats_file_path(current_history_path()));
  if (!totals) {
    write_stderr_line("[stats] " + totals.error());
    return;
  }
  if (totals->imported) return;
  if (auto report = import_history(); !report)
    write_stderr_line("[stats] first-run import: " + report.error());
}

}  // namespace wordwhirl
