#pragma once
// The Home page's history: the newest dictations as cards, filtered by the
// search text, with the words dictated today and the typing time saved.

#include <string>
#include <string_view>
#include <vector>

namespace wordwhirl {

struct HistoryRow {
  std::string raw_text;
  std::string quote;
  std::string meta;
};

struct HistoryView {
  std::vector<HistoryRow> rows;
  std::string words_line;
  std::string saved_line;
};

// Today's view of the current history file for the search text `query`.
HistoryView history_view(std::string_view query);

// The view of a history file's bytes for the search text as typed and
// today's local date ("%Y-%m-%d").
HistoryView build_history_view(std::string_view history_bytes, std::string_view query,
                               const std::string& today);

// "2:07 PM" from a local hour and minute.
std::string twelve_hour_clock(int hour, int minute);

}  // namespace wordwhirl
