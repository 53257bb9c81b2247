#pragma once
// The events the native side sends to the pages, their payloads (compact
// JSON, keys in a fixed order) and the emitters that carry their own writer.
// Sending is fire-and-forget: callers drop a failure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/json.h"
#include "hub/history_view.h"
#include "hub/stats_view.h"
#include "platform/result.h"
#include "platform/shell.h"
#include "text/insert_text.h"

namespace wordwhirl {

namespace event {
// To every window.
inline constexpr const char* kConfigChanged = "config-changed";
inline constexpr const char* kHoldStarted = "hold-started";
inline constexpr const char* kHoldEnded = "hold-ended";
inline constexpr const char* kHistoryChanged = "history-changed";
inline constexpr const char* kStatsChanged = "stats-changed";
inline constexpr const char* kUpdateProgress = "update-progress";
inline constexpr const char* kProbeStep = "probe-step";
inline constexpr const char* kProbeDone = "probe-done";
// To the window `bar` alone.
inline constexpr const char* kBarPhase = "bar-phase";
inline constexpr const char* kBarLevel = "bar-level";
}  // namespace event

// The window that shows the heads-up bar.
inline constexpr const char* kBarWindow = "bar";

// Sends `payload_json` as event `name` to every window.
Outcome emit_to_all(const platform::AppHandle& app, std::string_view name,
                    std::string_view payload_json);

// Payloads.
std::string config_changed_payload(const Json& merged_settings);
std::string hold_started_payload();  // {"at_ms":0}
// `text` is left out entirely when there is none.
std::string hold_ended_payload(std::uint64_t held_ms, bool too_short,
                               const std::optional<InsertReport>& report,
                               const std::optional<std::string>& text);
void history_view_to_json(const HistoryView& view, std::string& out);
std::string update_progress_payload(std::uint64_t got, std::optional<std::uint64_t> total);
std::string probe_step_payload(std::uint64_t index, std::uint64_t total,
                               const InsertReport& report);
std::string probe_done_payload();  // null

// Emitters.
void emit_hold_ended(const platform::AppHandle& app, std::uint64_t held_ms, bool too_short,
                     const std::optional<InsertReport>& report,
                     const std::optional<std::string>& text);
Outcome emit_history_changed(const platform::AppHandle& app, std::string_view name,
                             const HistoryView& view);
Outcome emit_stats_changed(const platform::AppHandle& app, const StatsView& view);

}  // namespace wordwhirl
