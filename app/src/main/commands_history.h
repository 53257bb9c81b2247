#pragma once
// The page commands of the Home and Stats pages: the filtered history,
// copying and typing a past dictation again, the statistics and the import
// of older history.

#include <string>

#include "hub/history_view.h"
#include "main/command_answer.h"
#include "platform/result.h"
#include "platform/shell.h"

namespace wordwhirl {

struct Pilot;

// Today's history filtered by `Pilot.history_query`; kPoisonedLock when
// that lock is poisoned.
Result<HistoryView> current_history_view(Pilot& pilot);

CommandAnswer history_state_command(const platform::AppHandle& app);
// Stores the search text as given and answers the view it filters.
CommandAnswer history_set_query_command(const platform::AppHandle& app, const std::string& query);
CommandAnswer history_copy_command(const std::string& text);
// Types `text` again, on a thread of its own, with the current method.
CommandAnswer history_paste_again_command(const platform::AppHandle& app, const std::string& text);
CommandAnswer stats_state_command();
// {report, view}; announces the new history with `history-changed`.
CommandAnswer stats_import_command(const platform::AppHandle& app);

}  // namespace wordwhirl
