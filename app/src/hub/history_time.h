#pragma once
// Times of history lines: the instant a `ts` text names, the local calendar
// date of an instant, and the `ts` text of the current moment.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wordwhirl {

// An instant in whole seconds since 1970 (UTC) with the offset the text
// carried, in seconds east of UTC.
struct HistoryTime {
  std::int64_t unix_seconds = 0;
  std::int32_t offset_seconds = 0;
};

// RFC 3339 ("2026-03-05T14:07:33+01:00", "t" or a space before the time,
// optional fraction, "Z" or a numeric offset); else the same without an
// offset read as local time, refused when that local time does not exist or
// occurs twice. A fraction is dropped.
std::optional<HistoryTime> parse_history_ts(std::string_view text);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
std::string civil_text_from_days(std::int64_t days);  // "%Y-%m-%d"

// A strict "YYYY-MM-DD" date as days since 1970-01-01.
std::optional<std::int64_t> parse_day(std::string_view text);

// The machine's local date of the instant, "%Y-%m-%d".
std::string local_date_of(std::int64_t unix_seconds);
std::string local_date_today();

// The local hour (0 to 23) and minute of the instant.
struct LocalClock {
  int hour = 0;
  int minute = 0;
};
LocalClock local_clock_of(std::int64_t unix_seconds);

// The current local time as "%Y-%m-%dT%H:%M:%S%:z".
std::string local_ts_now();

}  // namespace wordwhirl
