/*
 * Keeps lifetime dictation totals in a JSON file next to the history. Recording a dictation loads
 * the file, counts the dictation into the totals in memory and saves only if it was new. The set
 * of stored keys is what makes counting repeatable without double additions, so it has to travel
 * with the sums through every load and save. Reading is strict: a wrong type or a repeated member
 * fails the whole load, and nothing is then written.
 */
#include "hub/stats_totals.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/utf8.h"
#include "config/atomic_write.h"
#include "hub/history_text.h"
#include "hub/history_time.h"

namespace wordwhirl {
namespace {

// The position is the member's index in read_field's switch and its place in the array form, so
// reordering these names changes how files are read.
constexpr const char* kFieldNames[] = {"words", "dictations", "audio_secs", "timed_dictations",
                                       "days",  "imported",   "keys"};

// Takes non-negative integers in either signed or unsigned storage; a float such as 3.0 is
// refused. `out` is untouched on failure.
Outcome read_count(const Json& value, const char* name, std::uint64_t& out) {
  if (!value.is_number_unsigned() &&
      !(value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
    return fail(std::string("invalid value for `") + name + "`, expected an unsigned integer");
  }
  out = value.get<std::uint64_t>();
  return success();
}

// Repeated strings collapse into one entry. A failure can leave earlier elements in `out`, which
// does no harm because parse_totals then drops the whole Totals.
Outcome read_string_set(const Json& value, const char* name, std::set<std::string>& out) {
  const std::string expected =
      std::string("invalid value for `") + name + "`, expected a sequence of strings";
  if (!value.is_array()) return fail(expected);
  for (const auto& element : value) {
    if (!element.is_string()) return fail(expected);
    out.insert(element.get<std::string>());
  }
  return success();
}

Outcome read_field(std::size_t index, const Json& value, Totals& totals) {
  switch (index) {
    case 0:
      return read_count(value, kFieldNames[0], totals.words);
    case 1:
      return read_count(value, kFieldNames[1], totals.dictations);
    case 2:
      // A total that overflowed is saved as null; it reads back as nothing.
      if (value.is_null()) return success();
      if (!value.is_number()) return fail("invalid value for `audio_secs`, expected a number");
      totals.audio_secs = value.get<double>();
      return success();
    case 3:
      return read_count(value, kFieldNames[3], totals.timed_dictations);
    case 4:
      return read_string_set(value, kFieldNames[4], totals.days);
    case 5:
      if (!value.is_boolean()) return fail("invalid value for `imported`, expected a boolean");
      totals.imported = value.get<bool>();
      return success();
    default:
      return read_string_set(value, kFieldNames[6], totals.keys);
  }
}

std::optional<std::size_t> field_index(const std::string& key) {
  for (std::size_t i = 0; i < std::size(kFieldNames); ++i) {
    if (key == kFieldNames[i]) return i;
  }
  return std::nullopt;
}

// The first top-level key that appears twice, if any.
std::optional<std::string> duplicate_top_level_key(std::string_view text) {
  // Key events are watched during the parse because a finished object holds each key once and can
  // no longer show a repeat.
  std::set<std::string> seen;
  std::optional<std::string> duplicate;
  auto watch = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    // Depth 1 is the outermost object's keys; repeats inside nested values are not looked for.
    if (depth == 1 && event == nlohmann::json::parse_event_t::key && parsed.is_string()) {
      if (!seen.insert(parsed.get<std::string>()).second && !duplicate)
        duplicate = parsed.get<std::string>();
    }
    return true;
  };
  // The false turns exceptions off, so malformed text passes quietly here and parse_totals reports
  // it through json_parse.
  const nlohmann::json parsed = nlohmann::json::parse(text, watch, false);
  (void)parsed;
  return duplicate;
}

// to_chars writes the shortest text that reads back to the same double. Whole values gain ".0" so
// they stay floats: 12 becomes "12.0", while 1e+20 already has an "e". Infinity and NaN become
// null, which read_field accepts.
std::string audio_secs_text(double seconds) {
  if (!std::isfinite(seconds)) return "null";
  char out[64];
  auto written = std::to_chars(out, out + sizeof out, seconds);
  std::string text(out, written.ptr);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

void append_string_set(std::string& out, const std::set<std::string>& values) {
  if (values.empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  bool first = true;
  for (const auto& value : values) {
    if (!first) out += ",\n";
    first = false;
    out += "    " + json_compact(Json(value));
  }
  out += "\n  ]";
}

}  // namespace

std::filesystem::path stats_file_path(const std::filesystem::path& history_file) {
  return history_file.parent_path() / "stats.json";
}

// Accepts an object or a bare array in kFieldNames order. Members left out, or a short array's
// missing tail, keep their defaults; an eighth element is an error. Unrecognised object members go
// to `unknown` so that totals_file_text can write them back.
Result<Totals> parse_totals(std::string_view text) {
  if (auto duplicate = duplicate_top_level_key(text))
    return fail("duplicate field `" + *duplicate + "`");
  auto parsed = json_parse(text);
  if (!parsed) return fail(parsed.error());
  Totals totals;
  if (parsed->is_array()) {
    for (std::size_t i = 0; i < parsed->size(); ++i) {
      if (i >= std::size(kFieldNames))
        return fail("invalid length, expected struct Totals with 7 elements");
      if (auto read = read_field(i, (*parsed)[i], totals); !read) return fail(read.error());
    }
    return totals;
  }
  if (!parsed->is_object()) return fail("invalid type: expected struct Totals");
  for (const auto& [key, value] : parsed->items()) {
    if (auto index = field_index(key)) {
      if (auto read = read_field(*index, value, totals); !read) return fail(read.error());
    } else {
      totals.unknown[key] = value;
    }
  }
  return totals;
}

Result<Totals> load_totals(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Only a missing file or folder counts as a fresh start. Any other failure must stay an error,
    // or the next save would replace the real totals with near-zero ones.
    if (errno == ENOENT || errno == ENOTDIR) return Totals{};
    return fail("could not read " + path.string() + ": " + std::strerror(errno));
  }
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return fail("could not read " + path.string() + ": " + std::strerror(errno));
  auto totals = parse_totals(text);
  if (!totals) return fail("could not read " + path.string() + ": " + totals.error());
  return totals;
}

std::string totals_file_text(const Totals& totals) {
  std::string out = "{\n";
  out += "  \"words\": " + std::to_string(totals.words) + ",\n";
  out += "  \"dictations\": " + std::to_string(totals.dictations) + ",\n";
  out += "  \"audio_secs\": " + audio_secs_text(totals.audio_secs) + ",\n";
  out += "  \"timed_dictations\": " + std::to_string(totals.timed_dictations) + ",\n";
  out += "  \"days\": ";
  append_string_set(out, totals.days);
  out += ",\n  \"imported\": ";
  out += totals.imported ? "true" : "false";
  out += ",\n  \"keys\": ";
  append_string_set(out, totals.keys);
  // Unknown members follow the known ones, each value on one compact line whatever its earlier
  // layout.
  for (const auto& [key, value] : totals.unknown.items()) {
    out += ",\n  " + json_compact(Json(key)) + ": " + json_compact(value);
  }
  out += "\n}";
  return out;
}

Outcome save_totals(const std::filesystem::path& path, const Totals& totals) {
  return write_json_atomic(path, totals_file_text(totals));
}

// Keys are stored in the file, so any change to the hash, the trimming or the separator makes old
// dictations look new and count again. Only `ts` is trimmed: texts that differ in a trailing space
// are hashed as different input.
std::string dedup_key(std::string_view ts, std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  auto mix = [&hash](std::string_view bytes) {
    for (unsigned char byte : bytes) {
      hash ^= byte;
      hash *= 0x100000001b3ull;
    }
  };
  mix(trim_unicode_space(ts));
  // The separator keeps the boundary in the hash, so "ab" with "c" and "a" with "bc" feed it
  // different bytes.
  mix(std::string_view("\x1f", 1));
  mix(text);
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(hash));
  return out;
}

bool count_dictation(Totals& totals, std::string_view ts, std::string_view text,
                     std::optional<double> seconds) {
  if (trim_unicode_space(text).empty()) return false;
  // The insert is both the test and the record; it must come before the sums so that a known key
  // leaves them unchanged.
  if (!totals.keys.insert(dedup_key(ts, text)).second) return false;
  totals.words += count_words(text);
  totals.dictations += 1;
  // An untimed dictation still raises `dictations`; stats_view reports the gap between the two
  // counters.
  if (seconds && std::isfinite(*seconds) && *seconds > 0) {
    totals.audio_secs += *seconds;
    totals.timed_dictations += 1;
  }
  // An unreadable `ts` adds no day, but the dictation stays counted.
  if (auto instant = parse_history_ts(ts)) totals.days.insert(local_date_of(instant->unix_seconds));
  return true;
}

Result<Totals> stats_record_dictation(const std::filesystem::path& history_file,
                                      std::string_view ts, std::string_view text, double seconds) {
  const auto path = stats_file_path(history_file);
  auto totals = load_totals(path);
  if (!totals) return totals;
  // A blank or known dictation skips the write and returns the totals as loaded. The lock must
  // span load to save, or two writers could each save over the other's addition.
  if (count_dictation(*totals, ts, text, seconds)) {
    if (auto saved = save_totals(path, *totals); !saved) return fail(saved.error());
  }
  return totals;
}

}  // namespace wordwhirl
