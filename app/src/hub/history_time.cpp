/*
 * Converts between timestamp text, calendar dates, day numbers and Unix seconds. parse_history_ts
 * first tries a timestamp with a UTC offset, then a bare local time, which must name exactly one
 * instant. Calendar work is integer arithmetic on days counted from 1970-01-01; the local time
 * zone enters through mktime and localtime_r. The parsers share read_digits and read_char, which
 * move `pos` only on success, and they answer malformed text with an empty optional.
 */
#include "hub/history_time.h"

#include <time.h>

#include <cstdio>
#include <ctime>
#include <vector>

#include "base/utf8.h"

namespace wordwhirl {
namespace {

bool is_leap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, as it indexes the table; callers test that range first.
unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Reads exactly `count` decimal digits at `pos`.
std::optional<int> read_digits(std::string_view text, std::size_t& pos, std::size_t count) {
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return value;
}

bool read_char(std::string_view text, std::size_t& pos, char expected) {
  if (pos >= text.size() || text[pos] != expected) return false;
  ++pos;
  return true;
}

struct Civil {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// "YYYY-MM-DD" + separator + "HH:MM:SS" + optional fraction; `pos` ends
// after them. `any_separator` accepts "T", "t" and a space, else only "T".
std::optional<Civil> read_civil(std::string_view text, std::size_t& pos, bool any_separator) {
  Civil civil;
  auto year = read_digits(text, pos, 4);
  if (!year || !read_char(text, pos, '-')) return std::nullopt;
  auto month = read_digits(text, pos, 2);
  if (!month || !read_char(text, pos, '-')) return std::nullopt;
  auto day = read_digits(text, pos, 2);
  if (!day || pos >= text.size()) return std::nullopt;
  const char separator = text[pos++];
  if (!(separator == 'T' || (any_separator && (separator == 't' || separator == ' '))))
    return std::nullopt;
  auto hour = read_digits(text, pos, 2);
  if (!hour || !read_char(text, pos, ':')) return std::nullopt;
  auto minute = read_digits(text, pos, 2);
  if (!minute || !read_char(text, pos, ':')) return std::nullopt;
  auto second = read_digits(text, pos, 2);
  if (!second) return std::nullopt;
  // A fraction needs at least one digit after the point; its value is dropped, as times are kept
  // in whole seconds.
  if (pos < text.size() && text[pos] == '.') {
    const std::size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  // The month is tested before days_in_month uses it as an index, so the order of these conditions
  // matters.
  if (*month < 1 || *month > 12 || *day < 1 ||
      static_cast<unsigned>(*day) > days_in_month(*year, static_cast<unsigned>(*month)) ||
      *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  // A leap second becomes 59. With 60, mktime would roll over into the next minute and the
  // comparison in local_instants would reject the time.
  civil = {*year, *month, *day, *hour, *minute, *second == 60 ? 59 : *second};
  return civil;
}

// Reads the fields as if they were UTC; parse_rfc3339 subtracts the offset afterwards.
std::int64_t civil_seconds(const Civil& c) {
  return days_from_civil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day)) *
             86400 +
         c.hour * 3600 + c.minute * 60 + c.second;
}

std::optional<HistoryTime> parse_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  auto civil = read_civil(text, pos, true);
  if (!civil || pos >= text.size()) return std::nullopt;
  int offset = 0;
  const char sign = text[pos++];
  if (sign == 'Z' || sign == 'z') {
    offset = 0;
  } else if (sign == '+' || sign == '-') {
    auto hours = read_digits(text, pos, 2);
    if (!hours || !read_char(text, pos, ':')) return std::nullopt;
    auto minutes = read_digits(text, pos, 2);
    if (!minutes || *hours > 23 || *minutes > 59) return std::nullopt;
    // "-05:30" gives -(5 * 3600 + 30 * 60) = -19800.
    offset = (*hours * 3600 + *minutes * 60) * (sign == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  // Local time runs ahead of UTC by the offset, hence the subtraction: 1970-01-01T02:00:00+02:00
  // is 7200 - 7200 = 0.
  return HistoryTime{civil_seconds(*civil) - offset, offset};
}

// The instants at which the local clock reads `c`: none in a gap, two in an
// overlap.
std::vector<HistoryTime> local_instants(const Civil& c) {
  std::vector<HistoryTime> found;
  // Tries the time as standard and as daylight time, since in an overlap each reading gives its
  // own instant.
  for (int dst : {0, 1}) {
    std::tm tm{};
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    tm.tm_hour = c.hour;
    tm.tm_min = c.minute;
    tm.tm_sec = c.second;
    tm.tm_isdst = dst;
    const std::time_t t = std::mktime(&tm);
    std::tm back{};
    if (!localtime_r(&t, &back)) continue;
    // mktime shifts a time that does not exist, or a wrong daylight guess, to another clock
    // reading. The check is against `c` because mktime also rewrites `tm`.
    if (back.tm_year != c.year - 1900 || back.tm_mon != c.month - 1 || back.tm_mday != c.day ||
        back.tm_hour != c.hour || back.tm_min != c.minute || back.tm_sec != c.second) {
      continue;
    }
    bool known = false;
    // Both guesses can lead to the same instant, which must count once or parse_local would take
    // it for ambiguous.
    for (const auto& instant : found) known = known || instant.unix_seconds == t;
    if (!known)
      found.push_back({static_cast<std::int64_t>(t), static_cast<std::int32_t>(back.tm_gmtoff)});
  }
  return found;
}

std::optional<HistoryTime> parse_local(std::string_view text) {
  std::size_t pos = 0;
  auto civil = read_civil(text, pos, false);
  if (!civil || pos != text.size()) return std::nullopt;
  auto instants = local_instants(*civil);
  // A time skipped or repeated by a clock change has no single instant, so it counts as undated.
  if (instants.size() != 1) return std::nullopt;
  return instants.front();
}

std::tm local_tm(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

}  // namespace

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, which puts the leap day at the end; January and February belong
  // to the year before.
  year -= month <= 2;
  // Division rounds towards zero, so negative years are shifted to round down to their 400-year
  // era.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yoe = static_cast<unsigned>(year - era * 400);
  // Days since 1 March. For 1970-01-01 the year is 1969, era 4, yoe 369, doy 306 and doe 135080; 4
  // * 146097 + 135080 - 719468 = 0.
  const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of days_from_civil, with the same March-based years.
std::string civil_text_from_days(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  // Takes the leap days out before dividing by 365, so the last day of a leap year does not spill
  // into the next year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // For day 0, doy is 306, so mp is 10, which gives day 1 and month 1; the year then moves from
  // 1969 to 1970.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  year += month <= 2;
  char out[32];
  std::snprintf(out, sizeof out, "%04lld-%02u-%02u", static_cast<long long>(year), month, day);
  return out;
}

std::optional<std::int64_t> parse_day(std::string_view text) {
  std::size_t pos = 0;
  auto year = read_digits(text, pos, 4);
  if (!year || !read_char(text, pos, '-')) return std::nullopt;
  auto month = read_digits(text, pos, 2);
  if (!month || !read_char(text, pos, '-')) return std::nullopt;
  auto day = read_digits(text, pos, 2);
  // The whole text must be the date, and the day must exist: "2023-02-29" gives none.
  if (!day || pos != text.size() || *month < 1 || *month > 12 || *day < 1 ||
      static_cast<unsigned>(*day) > days_in_month(*year, static_cast<unsigned>(*month))) {
    return std::nullopt;
  }
  return days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
}

std::optional<HistoryTime> parse_history_ts(std::string_view text) {
  const std::string trimmed = trim_unicode_space(text);
  if (trimmed.empty()) return std::nullopt;
  // Text with an offset cannot be misread as local time when this fails, because parse_local
  // rejects anything after the seconds.
  if (auto instant = parse_rfc3339(trimmed)) return instant;
  return parse_local(trimmed);
}

std::string local_date_of(std::int64_t unix_seconds) {
  const std::tm tm = local_tm(unix_seconds);
  char out[32];
  std::strftime(out, sizeof out, "%Y-%m-%d", &tm);
  return out;
}

std::string local_date_today() {
  return local_date_of(static_cast<std::int64_t>(std::time(nullptr)));
}

LocalClock local_clock_of(std::int64_t unix_seconds) {
  const std::tm tm = local_tm(unix_seconds);
  return {tm.tm_hour, tm.tm_min};
}

std::string local_ts_now() {
  const std::tm tm = local_tm(static_cast<std::int64_t>(std::time(nullptr)));
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  const long offset = tm.tm_gmtoff;
  // The sign is printed on its own, so hours and minutes come from the magnitude: -19800 gives
  // "-05:30".
  const long magnitude = offset < 0 ? -offset : offset;
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', magnitude / 3600,
                (magnitude % 3600) / 60);
  return std::string(stamp) + zone;
}

}  // namespace wordwhirl
