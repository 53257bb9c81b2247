// The small services of the dictation pipeline and of persistence that have
// no module of their own yet.

#include <array>

#include "config/json.h"
#include "main/data_folder.h"
#include "main/events.h"
#include "main/hud_bar.h"
#include "main/pilot.h"
#include "main/services.h"
#include "main/wake_watcher.h"

namespace wordwhirl {
namespace {

struct MethodNames {
  InsertMethod method;
  const char* id;
  const char* label;
};

// The rows must stand in the order of the enumerators, because names_of uses the enumerator's
// value as the index: ClipboardPaste is 2 and so reads the third row. A method added to the enum
// needs its row at the same position.
constexpr std::array<MethodNames, 4> kMethods = {{
    {InsertMethod::TypistText, "typist-text", "typist.text()"},
    {InsertMethod::TypistKeys, "typist-keys", "typist per-key"},
    {InsertMethod::ClipboardPaste, "clipboard-paste", "clipboard + Ctrl+V"},
    {InsertMethod::ClipboardOnly, "clipboard-only", "clipboard only"},
}};

// The index is not checked, so `method` must be one of the four enumerators, not a number cast
// from elsewhere.
const MethodNames& names_of(InsertMethod method) {
  return kMethods[static_cast<std::size_t>(method)];
}

}  // namespace

const char* insert_method_id(InsertMethod method) { return names_of(method).id; }

const char* insert_method_label(InsertMethod method) { return names_of(method).label; }

Result<InsertMethod> insert_method_from_id(std::string_view id) {
  for (const auto& names : kMethods) {
    // The comparison is exact: "Typist-Text" or an id with a trailing space falls through to the
    // error.
    if (id == names.id) return names.method;
  }
  // Dumping the id as JSON puts it in quotes and escapes it, so an empty id still shows in the
  // message.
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
  // The key is written as null rather than left out, so every report has the same six keys.
  json["error"] = report.error ? Json(*report.error) : Json(nullptr);
  out += json_compact(json);
}

void wake_watcher(platform::AppHandle app) { run_wake_watcher(std::move(app)); }

bool engine_loaded(Pilot& pilot) {
  auto engine = pilot.engine.lock();
  return engine && **engine != nullptr;
}

}  // namespace wordwhirl
