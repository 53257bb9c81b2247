/*
 * Builds the JSON payloads of the application's events and sends them to all windows through
 * emit_to_all. Payloads are either built as a Json value and compacted, or put together as text
 * where another routine appends its own object to the string. The emit helpers join the two steps,
 * and those that return an Outcome leave a failed send to the caller.
 */
#include "main/events.h"

namespace wordwhirl {

Outcome emit_to_all(const platform::AppHandle& app, std::string_view name,
                    std::string_view payload_json) {
  return app->emit(platform::EventTarget::all_windows(), name, payload_json);
}

std::string config_changed_payload(const Json& merged_settings) {
  return json_compact(merged_settings);
}

std::string hold_started_payload() { return R"({"at_ms":0})"; }

std::string hold_ended_payload(std::uint64_t held_ms, bool too_short,
                               const std::optional<InsertReport>& report,
                               const std::optional<std::string>& text) {
  // A dropped hold of 90 ms gives {"held_ms":90,"too_short":true,"report":null}. The report key is
  // present in either case, while text is left out when there is none.
  std::string out = "{\"held_ms\":" + std::to_string(held_ms) +
                    ",\"too_short\":" + (too_short ? "true" : "false") + ",\"report\":";
  if (report) {
    insert_report_to_json(*report, out);
  } else {
    out += "null";
  }
  // Dictated text may hold quotes or line breaks, so it goes through the JSON writer, which adds
  // the quotes and escapes.
  if (text) out += ",\"text\":" + json_compact(Json(*text));
  out += '}';
  return out;
}

// Appends to out and does not clear it, so the caller must pass an empty string to get a payload
// on its own.
void history_view_to_json(const HistoryView& view, std::string& out) {
  Json rows = Json::array();
  for (const auto& row : view.rows) {
    Json entry = Json::object();
    entry["rawText"] = row.raw_text;
    entry["quote"] = row.quote;
    entry["meta"] = row.meta;
    rows.push_back(std::move(entry));
  }
  Json payload = Json::object();
  payload["rows"] = std::move(rows);
  payload["wordsLine"] = view.words_line;
  payload["savedLine"] = view.saved_line;
  out += json_compact(payload);
}

std::string update_progress_payload(std::uint64_t got, std::optional<std::uint64_t> total) {
  Json payload = Json::object();
  payload["got"] = got;
  // An unknown total is sent as null, which the page can tell from a size of 0.
  payload["total"] = total ? Json(*total) : Json(nullptr);
  return json_compact(payload);
}

std::string probe_step_payload(std::uint64_t index, std::uint64_t total,
                               const InsertReport& report) {
  std::string out = "{\"index\":" + std::to_string(index) + ",\"total\":" + std::to_string(total) +
                    ",\"report\":";
  insert_report_to_json(report, out);
  out += '}';
  return out;
}

// A payload has to be JSON, so an event without data carries the literal null, not an empty
// string.
std::string probe_done_payload() { return "null"; }

// Returns nothing, so a failed send goes unnoticed and cannot stop the dictation that reports its
// end.
void emit_hold_ended(const platform::AppHandle& app, std::uint64_t held_ms, bool too_short,
                     const std::optional<InsertReport>& report,
                     const std::optional<std::string>& text) {
  (void)emit_to_all(app, event::kHoldEnded, hold_ended_payload(held_ms, too_short, report, text));
}

// The caller chooses the event name, so the same view can be sent under different events.
Outcome emit_history_changed(const platform::AppHandle& app, std::string_view name,
                             const HistoryView& view) {
  std::string payload;
  history_view_to_json(view, payload);
  return emit_to_all(app, name, payload);
}

Outcome emit_stats_changed(const platform::AppHandle& app, const StatsView& view) {
  std::string payload;
  stats_view_to_json(view, payload);
  return emit_to_all(app, event::kStatsChanged, payload);
}

}  // namespace wordwhirl
