#pragma once
// The Home page's history: the newest dictations as cards, filtered by the
// search text, with the words dictated today and the typing time saved.

#include <string>
#include <string_view>

#include "main/services.h"

namespace wordwhirl {

// The view of a history file's bytes for the search text as typed and
// today's local date ("%Y-%m-%d").
HistoryView build_history_view(std::string_view history_bytes, std::string_view query,
                               const std::string& today);

// "2:07 PM" from a local hour and minute.
std::string twelve_hour_clock(int hour, int minute);

}  // namespace wordwhirl
