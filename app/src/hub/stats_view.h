#pragma once
// The Stats page's view of the totals: labels, streaks and the first day.

#include <cstdint>
#include <set>
#include <string>

#include "hub/stats_totals.h"
#include "main/services.h"

namespace wordwhirl {

// `today` is the local date "%Y-%m-%d".
StatsView stats_view(const Totals& totals, const std::string& today);

// "59m", "1h 0m", "25h 3m".
std::string format_minutes(std::uint64_t minutes);

bool day_in_set(std::int64_t day, const std::set<std::string>& days);

}  // namespace wordwhirl
