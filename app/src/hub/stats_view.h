#pragma once
// The Stats page's view of the totals: labels, streaks and the first day.

#include <cstdint>
#include <set>
#include <string>

#include "hub/stats_totals.h"
#include "platform/result.h"

namespace wordwhirl {

struct StatsView {
  std::uint64_t words = 0;
  std::string words_label;
  std::uint64_t dictations = 0;
  std::string dictations_label;
  std::string spoken_label;
  std::string spoken_note;
  std::string saved_label;
  std::string saved_note;
  std::uint64_t days_used = 0;
  std::uint64_t current_streak = 0;
  std::uint64_t longest_streak = 0;
  std::string streak_label;
  std::string first_day;
  bool imported = false;
};

// The view of the statistics file today.
Result<StatsView> stats_snapshot();

// Appends the view as one compact JSON object, keys in field order
// (words, wordsLabel, dictations, ...).
void stats_view_to_json(const StatsView& view, std::string& out);

// `today` is the local date "%Y-%m-%d".
StatsView stats_view(const Totals& totals, const std::string& today);

// "59m", "1h 0m", "25h 3m".
std::string format_minutes(std::uint64_t minutes);

bool day_in_set(std::int64_t day, const std::set<std::string>& days);

}  // namespace wordwhirl
