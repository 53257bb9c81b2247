/*
 * Derives the statistics labels from stored totals and today's date. stats_snapshot loads the
 * totals and passes them to stats_view, which does no file access itself, so the same totals and
 * date give the same view. Days are stored as date texts and turned into day numbers where streaks
 * need arithmetic. stats_view_to_json then serialises the finished view.
 */
#include "hub/stats_view.h"

#include <cmath>
#include <vector>

#include "hub/history_file.h"
#include "hub/history_text.h"
#include "hub/history_time.h"

namespace wordwhirl {
namespace {

constexpr std::uint64_t kTypingWordsPerMinute = 40;

// Texts that are not strict dates are skipped. Zero-padded dates sort the same as text and as
// time, so the result is ascending, as longest_streak needs.
std::vector<std::int64_t> parsed_days(const std::set<std::string>& days) {
  std::vector<std::int64_t> parsed;
  for (const auto& day : days) {
    if (auto number = parse_day(day)) parsed.push_back(*number);
  }
  return parsed;
}

// Needs ascending days without repeats. Days 10, 11, 12, 20 give runs 1, 2, 3, 1, so the answer is
// 3; no days give 0.
std::uint64_t longest_streak(const std::vector<std::int64_t>& days) {
  std::uint64_t longest = 0;
  std::uint64_t run = 0;
  for (std::size_t i = 0; i < days.size(); ++i) {
    run = i > 0 && days[i] == days[i - 1] + 1 ? run + 1 : 1;
    longest = std::max(longest, run);
  }
  return longest;
}

std::uint64_t current_streak(const std::set<std::string>& days, const std::string& today) {
  auto day = parse_day(today);
  if (!day) return 0;
  // A day without a dictation yet does not end the streak: with 3 and 4 March stored, the result
  // is 2 on 5 March and 0 on 6 March.
  if (!day_in_set(*day, days)) --*day;
  std::uint64_t streak = 0;
  while (day_in_set(*day, days)) {
    ++streak;
    --*day;
  }
  return streak;
}

std::uint64_t rounded_minutes(double seconds) {
  const double minutes = std::round(seconds / 60.0);
  // The negated test also catches NaN. The cap below keeps the cast in range, since converting a
  // double beyond 64 bits is undefined.
  if (!(minutes > 0)) return 0;
  if (minutes >= 1.8e19) return UINT64_MAX;
  return static_cast<std::uint64_t>(minutes);
}

std::string first_day_label(const std::set<std::string>& days) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The set's first text is the earliest date. parse_day must accept it before the fixed-position
  // cuts and the month index below: "2026-03-05" becomes "Mar 5, 2026". If it is refused the label
  // is empty, even when later entries are valid.
  if (days.empty() || !parse_day(*days.begin())) return "";
  const std::string& day = *days.begin();
  const int month = std::stoi(day.substr(5, 2));
  const int date = std::stoi(day.substr(8, 2));
  return std::string(kMonths[month - 1]) + " " + std::to_string(date) + ", " + day.substr(0, 4);
}

}  // namespace

std::string format_minutes(std::uint64_t minutes) {
  if (minutes < 60) return std::to_string(minutes) + "m";
  return std::to_string(minutes / 60) + "h " + std::to_string(minutes % 60) + "m";
}

// Compares by text, so stored days must have exactly the form civil_text_from_days writes.
bool day_in_set(std::int64_t day, const std::set<std::string>& days) {
  return days.count(civil_text_from_days(day)) > 0;
}

StatsView stats_view(const Totals& totals, const std::string& today) {
  StatsView view;
  view.words = totals.words;
  view.words_label = group_thousands(totals.words);
  view.dictations = totals.dictations;
  view.dictations_label = group_thousands(totals.dictations);
  view.spoken_label = format_minutes(rounded_minutes(totals.audio_secs));
  // The comparison also keeps the unsigned subtraction from wrapping if a file holds more timed
  // dictations than dictations.
  if (totals.dictations > totals.timed_dictations) {
    const std::uint64_t untimed = totals.dictations - totals.timed_dictations;
    const std::string count =
        untimed == 1 ? "1 imported dictation" : group_thousands(untimed) + " imported dictations";
    view.spoken_note = count + " didn't record speaking time.";
  }
  // Rounds half up through the remainder instead of adding 20 first, which could overflow near the
  // top of the range: 59 words give 1m, 60 give 1 + 1 = 2m.
  view.saved_label = format_minutes(totals.words / kTypingWordsPerMinute +
                                    (totals.words % kTypingWordsPerMinute >= 20 ? 1 : 0));
  view.saved_note = "Compared with typing the same words at " +
                    std::to_string(kTypingWordsPerMinute) + " words a minute.";
  // Counts every stored entry, including texts that the streaks skip.
  view.days_used = totals.days.size();
  view.current_streak = current_streak(totals.days, today);
  view.longest_streak = longest_streak(parsed_days(totals.days));
  view.streak_label =
      view.current_streak == 1 ? "1 day" : group_thousands(view.current_streak) + " days";
  view.first_day = first_day_label(totals.days);
  view.imported = totals.imported;
  return view;
}

Result<StatsView> stats_snapshot() {
  auto totals = load_totals(stats_file_path(current_history_path()));
  if (!totals) return fail(totals.error());
  return stats_view(*totals, local_date_today());
}

void stats_view_to_json(const StatsView& view, std::string& out) {
  // The order of these assignments is the key order promised in the header.
  Json json = Json::object();
  json["words"] = view.words;
  json["wordsLabel"] = view.words_label;
  json["dictations"] = view.dictations;
  json["dictationsLabel"] = view.dictations_label;
  json["spokenLabel"] = view.spoken_label;
  json["spokenNote"] = view.spoken_note;
  json["savedLabel"] = view.saved_label;
  json["savedNote"] = view.saved_note;
  json["daysUsed"] = view.days_used;
  json["currentStreak"] = view.current_streak;
  json["longestStreak"] = view.longest_streak;
  json["streakLabel"] = view.streak_label;
  json["firstDay"] = view.first_day;
  json["imported"] = view.imported;
  out += json_compact(json);
}

}  // namespace wordwhirl
