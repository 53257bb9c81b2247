/*
 * Answers the pages' requests for history and statistics, and starts the copying or retyping of a
 * past text. The search text lives in the Pilot behind a lock; setting it and reading the view are
 * separate steps that share one view builder. Views are written straight to JSON text, and
 * retyping is left to a thread.
 */
#include "main/commands_history.h"

#include "base/guarded.h"
#include "hub/history_import.h"
#include "hub/stats_view.h"
#include "main/background_work.h"
#include "main/events.h"
#include "main/pilot.h"
#include "text/insert_text.h"

namespace wordwhirl {

Result<HistoryView> current_history_view(Pilot& pilot) {
  std::string query;
  {
    auto stored = pilot.history_query.lock();
    if (!stored) return fail(stored.error());
    query = **stored;
  }
  return history_view(query);
}

CommandAnswer history_state_command(const platform::AppHandle& app) {
  auto pilot = pilot_of(app);
  if (!pilot) return fail(kPoisonedLock);
  auto view = current_history_view(*pilot);
  if (!view) return Error{view.error()};
  std::string out;
  history_view_to_json(*view, out);
  return out;
}

CommandAnswer history_set_query_command(const platform::AppHandle& app, const std::string& query) {
  auto pilot = pilot_of(app);
  if (!pilot) return fail(kPoisonedLock);
  {
    // The lock has to be gone before history_state_command runs, because that takes the same lock
    // again.
    auto stored = pilot->history_query.lock();
    if (!stored) return Error{stored.error()};
    **stored = query;
  }
  return history_state_command(app);
}

CommandAnswer history_copy_command(const std::string& text) {
  // The page sees the clipboard's reason behind a prefix, as in "copy failed: no clipboard in this
  // build".
  if (auto copied = clipboard_write_text(text); !copied)
    return fail("copy failed: " + copied.error());
  return answer_null();
}

CommandAnswer history_paste_again_command(const platform::AppHandle& app, const std::string& text) {
  // Tested before anything else, so an empty text does not even minimize the window.
  if (text.empty()) return answer_null();
  // The user clicked in our window; typing goes to the program before it.
  if (auto main_window = app->window("main")) (void)main_window->minimize();
  auto pilot = pilot_of(app);
  if (!pilot) return fail(kPoisonedLock);
  InsertMethod method;
  {
    auto current = pilot->insert_method.lock();
    if (!current) return Error{current.error()};
    // The method is fixed at this moment; a later change does not affect the text about to be
    // typed.
    method = **current;
  }
  auto work = background_work(app);
  // The thread owns copies of all it needs. The null answer says only that typing was handed over,
  // not that it worked.
  spawn_or_die(app, "", [work, method, text] { work->paste_again(method, text); });
  return answer_null();
}

CommandAnswer stats_state_command() {
  auto view = stats_snapshot();
  if (!view) return Error{view.error()};
  std::string out;
  stats_view_to_json(*view, out);
  return out;
}

CommandAnswer stats_import_command(const platform::AppHandle& app) {
  auto report = import_history();
  if (!report) return Error{report.error()};
  if (auto pilot = pilot_of(app)) {
    // Announcing is best effort: a history view that fails to build skips the event, and the
    // import still counts.
    if (auto history = current_history_view(*pilot)) {
      (void)emit_history_changed(app, event::kHistoryChanged, *history);
    }
  }
  // Taken after the import so that the statistics include the new entries.
  auto view = stats_snapshot();
  if (!view) return Error{view.error()};
  // Spliced as text because stats_view_to_json appends to a string: the result is
  // {"report":{...},"view":...}.
  std::string out = "{\"report\":" +
                    json_compact(Json{{"files", report->files},
                                      {"found", report->found},
                                      {"imported", report->imported},
                                      {"duplicates", report->duplicates}}) +
                    ",\"view\":";
  stats_view_to_json(*view, out);
  out += '}';
  return out;
}

}  // namespace wordwhirl
