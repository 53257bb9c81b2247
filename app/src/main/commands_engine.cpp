/*
 * Reports the speech engine's state, starts another load on request and finds the graphics
 * adapter's name. Status and retry work on the shared Pilot, whose slots are locked one at a time
 * and only briefly. The adapter name comes from running lspci and passing its text through a small
 * record parser that needs no shared state.
 */
#include "main/commands_engine.h"

#include <chrono>

#include "base/utf8.h"
#include "download/model_files.h"
#include "main/child_output.h"
#include "main/model_bootstrap_runs.h"
#include "main/pilot.h"

namespace wordwhirl {
namespace {

constexpr std::chrono::seconds kGpuQueryLimit{10};

// "Intel Corporation [8086]" → "Intel Corporation".
std::string without_id_suffix(std::string_view value) {
  std::string text = trim_unicode_space(value);
  // The last " [" is taken, so brackets inside a name survive: "Card [Pro] [2484]" becomes "Card
  // [Pro]".
  const auto open = text.rfind(" [");
  if (open != std::string::npos && text.back() == ']') text.erase(open);
  return text;
}

// The four hexadecimal digits at the end of "VGA compatible controller [0300]".
std::string class_id(std::string_view value) {
  const std::string text = trim_unicode_space(value);
  const auto open = text.rfind('[');
  if (open == std::string::npos || text.back() != ']') return {};
  // The count leaves out both brackets: in "VGA [0300]" the size is 10 and the bracket is at 4, so
  // 10 - 4 - 2 = 4 digits are taken.
  return text.substr(open + 1, text.size() - open - 2);
}

struct PciRecord {
  std::string class_code, vendor, device;
};

std::optional<std::string> display_name(const PciRecord& record) {
  // "0300" and "0302" pass; "0280" is another class and an empty code means that no usable Class
  // line was seen.
  if (record.class_code.size() != 4 || record.class_code.rfind("03", 0) != 0) return std::nullopt;
  std::string name = record.vendor;
  if (!record.device.empty()) name += (name.empty() ? "" : " ") + record.device;
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace

std::optional<std::string> first_display_controller(std::string_view lspci_output) {
  PciRecord record;
  std::size_t start = 0;
  // With `<=`, text ending in a newline yields one last empty line, which closes the final record.
  // Without that newline the record is still open after the loop and the last return judges it.
  while (start <= lspci_output.size()) {
    auto end = lspci_output.find('\n', start);
    if (end == std::string_view::npos) end = lspci_output.size();
    const std::string_view line = lspci_output.substr(start, end - start);
    const auto tab = line.find(":\t");
    if (tab == std::string_view::npos) {
      if (auto name = display_name(record)) return name;
      // Cleared so that a vendor or device cannot carry over into the next record.
      record = PciRecord{};
    } else {
      const auto field = line.substr(0, tab);
      const auto value = line.substr(tab + 2);
      // Whole field names are compared, so "SVendor" and "SDevice" lines do not overwrite the main
      // names.
      if (field == "Class") record.class_code = class_id(value);
      if (field == "Vendor") record.vendor = without_id_suffix(value);
      if (field == "Device") record.device = without_id_suffix(value);
    }
    start = end + 1;
  }
  return display_name(record);
}

CommandAnswer engine_status_command(const platform::AppHandle& app) {
  auto pilot = pilot_of(app);
  Json answer = Json::object();
  answer["hasEngine"] = pilot && engine_loaded(*pilot);
  if (pilot) {
    // A slot that is empty or cannot be locked just leaves its key out. The locks are taken in
    // turn, so the answer may mix neighbouring moments of a load.
    if (auto error = pilot->engine_error.lock(); error && **error) answer["error"] = ***error;
    if (auto engine = pilot->engine.lock(); engine && **engine) {
      answer["device"] = (**engine)->device;
      answer["model"] = model_label((**engine)->model_path);
    }
  }
  answer["gpuCompiled"] = true;
  if (pilot) {
    if (auto progress = pilot->download_progress.lock(); progress && **progress) {
      answer["download"] = Json::array({(**progress)->received, (**progress)->total});
    }
  }
  return answer_json(answer);
}

CommandAnswer engine_retry_command(const platform::AppHandle& app) {
  auto pilot = pilot_of(app);
  if (!pilot || engine_loaded(*pilot) || pilot->model_loading.load() > 0) return answer_null();
  // Catches a bootstrap run that is under way while model_loading is still zero.
  if (bootstrap_runs(app)->running() > 0) return answer_null();
  (void)start_model_bootstrap(app);
  return answer_null();
}

CommandAnswer gpu_name_command() {
  // A missing lspci, a timeout and a machine without a display controller all end as null, so the
  // page never gets an error from here.
  auto output = read_child_output({"lspci", "-vmm", "-nn"}, kGpuQueryLimit);
  if (!output) return answer_null();
  auto name = first_display_controller(*output);
  if (!name) return answer_null();
  return answer_json(Json(*name));
}

}  // namespace wordwhirl
