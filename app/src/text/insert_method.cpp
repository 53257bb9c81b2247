// The names of the insertion methods and the report's JSON form.

#include <array>

#include "config/json.h"
#include "text/insert_text.h"

namespace wordwhirl {
namespace {

struct MethodNames {
  InsertMethod method;
  const char* id;
  const char* label;
};

// The rows must stand in the order of the enum's values, because names_of uses the value as an
// index without comparing the method field. A row out of place would give a method another's id
// and label.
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

// Compares the exact id, case included, so "clipboard-only" is found and "Clipboard-Only" is an
// error. The labels are not accepted.
Result<InsertMethod> insert_method_from_id(std::string_view id) {
  for (const auto& names : kMethods) {
    if (id == names.id) return names.method;
  }
  return fail("unknown insertion method " + Json(std::string(id)).dump() +
              ", expected one of typist-text, typist-keys, clipboard-paste, clipboard-only");
}

// Appends to what `out` already holds. The error key is present in every report, as null when
// there is no error.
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

}  // namespace wordwhirl
