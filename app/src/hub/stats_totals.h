#pragma once
// stats.json beside history.jsonl: lifetime totals of the dictations, each
// dictation counted once, recognised by the key of its `ts` and text.
// Members this program does not know are kept through a save.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "config/json.h"
#include "platform/result.h"

namespace wordwhirl {

struct Totals {
  std::uint64_t words = 0;
  std::uint64_t dictations = 0;
  double audio_secs = 0.0;
  std::uint64_t timed_dictations = 0;
  std::set<std::string> days;
  bool imported = false;
  std::set<std::string> keys;
  // Members of the file this program does not know, in file order.
  Json unknown = Json::object();
};

// The history file's folder joined with "stats.json".
std::filesystem::path stats_file_path(const std::filesystem::path& history_file);

// All zeros when the file is missing; else "could not read {}: {}".
Result<Totals> load_totals(const std::filesystem::path& path);
// The totals from the text of a stats file; the error names the fault.
Result<Totals> parse_totals(std::string_view text);
// The indented file form.
std::string totals_file_text(const Totals& totals);
// Through write_json_atomic: "could not save {}: {}".
Outcome save_totals(const std::filesystem::path& path, const Totals& totals);

// 16 lower-case hex digits of the FNV-1a hash of trimmed `ts`, 0x1F, text.
std::string dedup_key(std::string_view ts, std::string_view text);

// Adds one dictation unless its text is blank or its key is known; whether
// it was counted. Seconds count only when finite and above 0.
bool count_dictation(Totals& totals, std::string_view ts, std::string_view text,
                     std::optional<double> seconds);

// Loads, counts and (when counted) saves; the resulting totals. Call with
// history_lock held.
Result<Totals> stats_record_dictation(const std::filesystem::path& history_file,
                                      std::string_view ts, std::string_view text, double seconds);

}  // namespace wordwhirl
