#pragma once
// What the application shell uses of the dictation pipeline, of persistence,
// download and updates, and of the web UI's application context. A few are
// still stand-ins (services_stub.cpp): each keeps the contract its callers
// rely on and does the least that contract allows. The context is built from
// the embedded manifest (generated_context.cpp).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/capture_command.h"
#include "base/channel.h"
#include "base/guarded.h"
#include "main/engine_host.h"
#include "platform/app_context.h"
#include "platform/command_reply.h"
#include "platform/result.h"
#include "platform/shell.h"
#include "update/update_info.h"

namespace wordwhirl {

struct Pilot;

// ---- Dictation pipeline -------------------------------------------------

// The text-insertion methods, in id order.
enum class InsertMethod { TypistText, TypistKeys, ClipboardPaste, ClipboardOnly };

// "typist-text", "typist-keys", "clipboard-paste", "clipboard-only".
const char* insert_method_id(InsertMethod method);
// "typist.text()", "typist per-key", "clipboard + Ctrl+V", "clipboard only".
const char* insert_method_label(InsertMethod method);
// The method with exactly this id; the error lists the four ids.
Result<InsertMethod> insert_method_from_id(std::string_view id);

// The result of one text insertion.
struct InsertReport {
  InsertMethod method = InsertMethod::TypistText;
  bool ok = false;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t chars = 0;
  std::optional<std::string> error;
};

// Appends the report as compact JSON: method, label, ok, elapsed_ms, chars,
// error (null when none).
void insert_report_to_json(const InsertReport& report, std::string& out);

// The loaded speech engine, shared by reference count; the last release
// frees it.
using SharedEngine = LoadedEngine;

// Body of "brindle-capture": owns the microphone for the life of the
// process. Answers every Stop once: the samples since the Start, or
// "not recording".
void capture_thread(Receiver<CaptureCommand> commands);

// Runs one dictation to its end on the calling thread.
void dictation_worker(Sender<CaptureCommand> capture, std::uint64_t held_ms,
                      platform::AppHandle app, InsertMethod method);

enum class CueKind { Start, Stop, Cancel };
// Plays the cue on a short thread of its own when `enabled`.
void play_cue(CueKind kind, bool enabled);

// Finds, downloads or loads the model; counts itself in `model_loading` while it runs.
void model_bootstrap(platform::AppHandle app);

// Body of "brindle-wake": warms the engine again after the machine slept.
void wake_watcher(platform::AppHandle app);

// The clipboard's text, or "clipboard read failed: {}".
Result<std::string> clipboard_read_text();

// Detached bodies of `history_paste_again` and `probe_all`.
void paste_again_thread(InsertMethod method, std::string text);
void probe_thread(platform::AppHandle app, std::uint64_t delay_seconds);

// ---- Persistence, model download and updates ----------------------------

// The pending-update slot: no update, or the one the last check found.
struct Pending {
  Guarded<std::optional<UpdateInfo>> update;
};

// Registers the self-updater with the context's updater settings.
void register_updater(platform::Shell& shell, const platform::AppContext& context);

// Asynchronous bodies of `update_check` and `update_install`; each answers
// the page's call itself.
void update_check_task(platform::AppHandle app, std::shared_ptr<Pending> pending,
                       platform::CommandReply reply);
void update_install_task(platform::AppHandle app, std::shared_ptr<Pending> pending,
                         platform::CommandReply reply);

// Runs once at start-up on a thread of its own.
void stats_first_run_import();

// The per-user data folder joined with "models"; none without that folder.
std::optional<std::filesystem::path> user_models_dir();

// Whether `Pilot.engine` holds an engine (false when its lock is poisoned).
bool engine_loaded(Pilot& pilot);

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

// Today's history filtered by `Pilot.history_query`.
Result<HistoryView> history_view(Pilot& pilot);

struct ImportReport {
  std::uint64_t files = 0;
  std::uint64_t found = 0;
  std::uint64_t imported = 0;
  std::uint64_t duplicates = 0;
};

Result<ImportReport> import_history();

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

Result<StatsView> stats_snapshot();

// Appends the view as one compact JSON object, keys in field order
// (words, wordsLabel, dictations, ...).
void stats_view_to_json(const StatsView& view, std::string& out);

// ---- Application context ------------------------------------------------

// The manifest with the windows `main` and `bar`, the updater settings and
// the embedded pages (built into the program only, with the pages).
Result<platform::AppContext> generated_context();

}  // namespace wordwhirl
