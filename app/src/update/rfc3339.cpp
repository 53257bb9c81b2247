/*
 * Checks a timestamp by position: the digits and separators at fixed places first, then the ranges
 * of the numbers they give. The entry point cuts out the date and the time, skips an optional
 * fraction and leaves the rest to the offset check. The answer is only yes or no; the parsed
 * numbers are dropped.
 */
#include "update/rfc3339.h"

namespace wordwhirl {
namespace {

// Reads `count` digits at `at` into `value`.
bool read_digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The table is indexed without a bounds check, so `month` must already be 1 to 12. February has
  // 28 days in 1900 and 29 in 2000.
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

bool valid_date(std::string_view text) {
  int year = 0, month = 0, day = 0;
  return read_digits(text, 0, 4, year) && text[4] == '-' && read_digits(text, 5, 2, month) &&
         text[7] == '-' && read_digits(text, 8, 2, day) && month >= 1 && month <= 12 && day >= 1 &&
         day <= days_in_month(year, month);
}

bool valid_time(std::string_view text) {
  int hour = 0, minute = 0, second = 0;
  return read_digits(text, 0, 2, hour) && text[2] == ':' && read_digits(text, 3, 2, minute) &&
         text[5] == ':' && read_digits(text, 6, 2, second) && hour <= 23 && minute <= 59 &&
         second <= 60;  // 60: a leap second
}

bool valid_offset(std::string_view text) {
  if (text == "Z" || text == "z") return true;
  int hours = 0, minutes = 0;
  return text.size() == 6 && (text[0] == '+' || text[0] == '-') && read_digits(text, 1, 2, hours) &&
         text[3] == ':' && read_digits(text, 4, 2, minutes) && hours <= 23 && minutes <= 59;
}

}  // namespace

bool is_rfc3339_date_time(std::string_view text) {
  constexpr std::size_t kDate = 10, kTime = 8;
  // The shortest form has 20 characters: 10 + 1 + 8 + 1 for a lone "Z". This length keeps the
  // fixed indexes below within the text.
  if (text.size() < kDate + 1 + kTime + 1) return false;
  if (!valid_date(text.substr(0, kDate))) return false;
  if (text[kDate] != 'T' && text[kDate] != 't') return false;
  if (!valid_time(text.substr(kDate + 1, kTime))) return false;
  std::size_t at = kDate + 1 + kTime;
  if (text[at] == '.') {
    const std::size_t first_digit = ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == first_digit) return false;
  }
  // The rest must be the whole offset, so text after it is refused.
  return valid_offset(text.substr(at));
}

}  // namespace wordwhirl
