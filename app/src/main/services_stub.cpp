// Stand-ins for the dictation pipeline and for persistence, download and
// updates until those modules land.

#include <array>

#include "config/json.h"
#include "main/data_folder.h"
#include "main/events.h"
#include "main/hud_bar.h"
#include "main/pilot.h"
#include "main/services.h"

namespace wordwhirl {
namespace {

struct MethodNames {
  InsertMethod method;
  const char* id;
  const char* label;
};

constexpr std::array<MethodNames, 4> kMethods = {{
    {InsertMethod::TypistText, "typist-text", "typist.text()"},
    {InsertMethod::TypistKeys, "typist-keys", "typist per-key"},
    {InsertMethod::ClipboardPaste, "clipboard-paste", "clipboard + Ctrl+V"},
    {InsertMethod::ClipboardOnly, "clipboard-only", "clipboard only"},
}};

const MethodNames& names_of(InsertMethod method) {
  return kMethods[static_cast<std::size_t>(method)];
}

}  // namespace

const char* insert_method_id(InsertMethod method) { return names_of(method).id; }

const char* insert_method_label(InsertMethod method) { return names_of(method).label; }

Result<InsertMethod> insert_method_from_id(std::string_view id) {
  for (const auto& names : kMethods) {
    if (id == names.id) return names.method;
  }
  return fail("unknown insertion method " + Json(std::string(id)).dump() +
              ", expected one of typist-text, typist-keys, clipboard-paste, clipboard-only");
}

void insert_report_to_json(const InsertReport& report, std::string& out) {
  Json json = Json::object();
  json["method"] = insert_method_id(report.method);
  json["label"] = insert_method_label(report.method);
  json["ok"] = report.ok;
  json["elapsed_ms"] = report.elapsed_ms;
  json["chars"] = report.chars;
  json["error"] = report.error ? Json(*report.error) : Json(nullptr);
  out += json_compact(json);
}

void dictation_worker(Sender<CaptureCommand> capture, std::uint64_t held_ms,
                      platform::AppHandle app, InsertMethod) {
  auto [reply_tx, reply_rx] = make_channel<CaptureReply>();
  if (capture.send(CaptureStop{std::move(reply_tx)})) (void)reply_rx.receive();
  // Without an engine every recording ends as one too short to use.
  auto pilot = pilot_of(app);
  std::uint64_t generation = 0;
  if (pilot) generation = *pilot->bar_generation.lock_even_if_poisoned();
  start_hud_idle_timer({app, std::chrono::nanoseconds(0), generation});
  emit_hold_ended(app, held_ms, true, std::nullopt, std::nullopt);
}

void wake_watcher(platform::AppHandle) {}

void register_updater(platform::Shell&, const platform::AppContext&) {}

void update_check_task(platform::AppHandle, std::shared_ptr<Pending>,
                       platform::CommandReply reply) {
  reply.reject("Checking for updates is not available in this build of Wordwhirl.");
}

void update_install_task(platform::AppHandle, std::shared_ptr<Pending> pending,
                         platform::CommandReply reply) {
  auto update = pending->update.lock();
  if (!update || !**update) {
    reply.reject("No update is waiting. Check for updates first.");
    return;
  }
  reply.reject("Installing updates is not available in this build of Wordwhirl.");
}

void stats_first_run_import() {}

bool engine_loaded(Pilot& pilot) {
  auto engine = pilot.engine.lock();
  return engine && **engine != nullptr;
}

Result<HistoryView> history_view(Pilot& pilot) {
  auto query = pilot.history_query.lock();
  if (!query) return fail(query.error());
  return HistoryView{};
}

Result<ImportReport> import_history() { return ImportReport{}; }

Result<StatsView> stats_snapshot() { return StatsView{}; }

void stats_view_to_json(const StatsView& view, std::string& out) {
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
