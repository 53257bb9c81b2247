/*
 * Turns the raw history bytes into display cards and two summary lines. history_view fetches the
 * bytes and today's date, then build_history_view makes one pass over the newest rows, adding up
 * today's words and building a card for each row that matches the search. Both summary lines come
 * from that one word sum.
 */
#include "hub/history_view.h"

#include <cmath>
#include <cstdio>

#include "base/utf8.h"
#include "hub/history_file.h"
#include "hub/history_text.h"
#include "hub/history_time.h"

namespace wordwhirl {
namespace {

constexpr std::size_t kShownRows = 200;
constexpr const char* kMetaSeparator = "  \u00b7  ";

std::string row_text(const Json& row) {
  auto text = row.find("text");
  if (text == row.end() || text->is_null()) return "";
  if (text->is_string()) return text->get<std::string>();
  return json_compact(*text);
}

std::optional<HistoryTime> row_time(const Json& row) {
  auto ts = row.find("ts");
  if (ts == row.end() || !ts->is_string()) return std::nullopt;
  return parse_history_ts(ts->get_ref<const std::string&>());
}

// The seconds of `ms` with one decimal, ties to even.
std::string seconds_part(const Json& row) {
  // A missing, non-numeric or negative `ms` ends as "0.0s". 1250 ms gives 12.5 tenths, which the
  // default rounding mode takes to the even 12, so "1.2s".
  double seconds = 0;
  if (auto ms = row.find("ms"); ms != row.end() && ms->is_number())
    seconds = ms->get<double>() / 1000.0;
  if (!(seconds > 0)) seconds = 0;
  const double tenths = std::nearbyint(seconds * 10.0);
  char out[64];
  std::snprintf(out, sizeof out, "%.1fs", tenths / 10.0);
  return out;
}

std::string words_part(std::uint64_t words) {
  return words == 1 ? "1 word" : std::to_string(words) + " words";
}

}  // namespace

std::string twelve_hour_clock(int hour, int minute) {
  // Hours 0 and 12 both show as 12: 0:05 is "12:05 AM", 14:07 is "2:07 PM".
  const int shown = hour % 12 == 0 ? 12 : hour % 12;
  char out[16];
  std::snprintf(out, sizeof out, "%d:%02d %s", shown, minute, hour < 12 ? "AM" : "PM");
  return out;
}

HistoryView build_history_view(std::string_view history_bytes, std::string_view query,
                               const std::string& today) {
  const std::string needle = lowercase_text(trim_unicode_space(query));
  HistoryView view;
  std::uint64_t words_today = 0;
  for (const Json& row : read_newest_history_rows(history_bytes, kShownRows)) {
    const std::string text = row_text(row);
    const auto time = row_time(row);
    const std::uint64_t words = count_words(text);
    // Counted before the search filter below, so typing a query never changes the words line. A
    // row without a readable time adds nothing here but can still get a card.
    if (time && local_date_of(time->unix_seconds) == today) words_today += words;
    if (!needle.empty() && lowercase_text(text).find(needle) == std::string::npos) continue;
    std::string meta;
    if (time) {
      const LocalClock clock = local_clock_of(time->unix_seconds);
      meta = twelve_hour_clock(clock.hour, clock.minute) + kMetaSeparator;
    }
    meta += words_part(words) + kMetaSeparator + seconds_part(row);
    view.rows.push_back({text, "\"" + text + "\"", std::move(meta)});
  }
  view.words_line =
      group_thousands(words_today) + (words_today == 1 ? " word" : " words") + " dictated today";
  // Forty words make a minute, rounded half up: 19 words give 0m, 20 give 1m, 60 give 2m.
  view.saved_line = std::to_string((words_today + 20) / 40) + "m estimated typing time saved";
  return view;
}

HistoryView history_view(std::string_view query) {
  auto bytes = read_file_bytes(current_history_path());
  return build_history_view(bytes ? *bytes : std::string(), query, local_date_today());
}

}  // namespace wordwhirl
